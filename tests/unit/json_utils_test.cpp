// JSON field readers over real json-c trees, and the escape decoder as a
// table of bytes.
#include "base/json_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/day.h"
#include "base/escape_unescape.h"
#include "base/raii.h"
#include "support_common.h"
#include "tests/support/json_text.h"

namespace {

// Runs the test body in a temporary working directory, so the log lines of
// the readers land there; log() returns what was logged so far.
class JsonReaders : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test logs into the folder the run
  // was started from.
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary folder
  // by the time dir_ goes.
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_), 0);
  }
  // Reads only the file of the day at the moment of the call. The text grows through a test, so
  // finding a line shows that it was logged at some point, not by which call.
  std::string log() const {
    char day[16] = {};
    day_string(day, sizeof day);
    return ts_test::read_file(dir_.file(std::string("Log.") + day));
  }

 private:
  ts_test::TempDir dir_;
  char old_cwd_[4096] = {};
};

// out_size is what the reader is told, not the size of the real buffer, which is larger so that a
// write past the limit can be seen.
struct StringCase {
  const char *name;
  const char *json;
  const char *key;
  int out_size;
  int rc;
  const char *out;  // expected text; for failures, whether out stays "untouched" (null) or zero
};

TEST_F(JsonReaders, StringMemberUnescaped) {
  // The reader takes the value's JSON text, drops its first and last character and decodes the
  // rest. That strips the quotes of a string, but also turns 1234 into 23 and true into ru, and a
  // single digit is too short. The size includes the terminator, so 31 characters fit 32. A value
  // that is too long zeroes the output, while a missing or null member leaves it alone.
  const StringCase cases[] = {
      {"plain", R"({"deviceId":"SN0001"})", "deviceId", 32, 0, "SN0001"},
      {"31 chars fit 32", R"({"k":"0123456789012345678901234567890"})", "k", 32, 0,
       "0123456789012345678901234567890"},
      {"32 chars do not fit 32", R"({"k":"01234567890123456789012345678901"})", "k", 32, -1, ""},
      {"slash decoded", R"({"k":"a/b"})", "k", 32, 0, "a/b"},
      {"escapes decoded", R"({"k":"q\"b\\t\te\u00e9"})", "k", 32, 0, "q\"b\\t\te\xC3\xA9"},
      {"object loses its braces", R"({"k":{"msgType":"1001"}})", "k", 64, 0,
       R"( "msgType": "1001" )"},
      {"array loses its brackets", R"({"k":[1,2]})", "k", 64, 0, " 1, 2 "},
      {"number loses first and last digit", R"({"k":1234})", "k", 32, 0, "23"},
      {"one-digit number", R"({"k":7})", "k", 32, -1, ""},
      {"true", R"({"k":true})", "k", 32, 0, "ru"},
      {"empty string", R"({"k":""})", "k", 32, 0, ""},
      {"missing member", R"({"j":"x"})", "k", 32, -1, nullptr},
      {"null member", R"({"k":null})", "k", 32, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char out[80];
    // The filler tells the three outcomes apart: untouched, zeroed and written.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(get_string_from_json_string_by_key_unescape(c.json, c.key, out, c.out_size), c.rc);
    if (c.out == nullptr) {
      EXPECT_EQ(out[0], 'Z') << "output must stay untouched";
    } else {
      EXPECT_STREQ(out, c.out);
      // Everything up to out_size must be zero, not just the terminator, so no old bytes of the
      // caller's buffer remain behind the text.
      for (int i = static_cast<int>(strlen(c.out)); i < c.out_size; ++i)
        ASSERT_EQ(out[i], 0) << i;
      EXPECT_EQ(out[c.out_size], 'Z') << "wrote past out_size";
    }
  }
}

TEST_F(JsonReaders, ObjectMemberRewrappedParsesAgain) {
  char inner[128] = {};
  ASSERT_EQ(get_string_from_json_string_by_key_unescape(R"({"data":{"msgType":"1001","n":[1]}})",
                                                        "data", inner, sizeof inner),
            0);
  // Adding the braces back makes the member's text an object again. At most 127 characters, two
  // braces and the terminator need 130 of the 160 bytes.
  char wrapped[160];
  (void)snprintf(wrapped, sizeof wrapped, "{%s}", inner);
  char type[8] = {};
  EXPECT_EQ(get_string_from_json_string_by_key_unescape(wrapped, "msgType", type, sizeof type), 0);
  EXPECT_STREQ(type, "1001");
}

TEST_F(JsonReaders, ArrayElementKeepsEscapes) {
  const StringCase cases[] = {
      {"string element", R"({"a":["x1","a/b"]})", "a", 32, 0, "x1"},
      {"empty array", R"({"a":[]})", "a", 32, -1, nullptr},
      {"not an array", R"({"a":"abc"})", "a", 32, -1, nullptr},
      {"missing", R"({"b":[1]})", "a", 32, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char out[64];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(get_string_from_json_string_array_by_key(c.json, c.key, out, c.out_size, 0), c.rc);
    if (c.out != nullptr) {
      EXPECT_STREQ(out, c.out);
    }
  }
  // json-c writes a slash as \/ and this reader does not decode, so element 1 keeps its backslash,
  // unlike the member reader above. The number again loses its outer digits, 12345 giving 234. A
  // null element, the index just past the five elements and a negative index all fail.
  const char *text = R"({"a":["x1","a/b",{"sn":"00000001"},null,12345]})";
  const struct {
    int index;
    int rc;
    const char *out;
  } elements[] = {{1, 0, "a\\/b"}, {2, 0, R"( "sn": "00000001" )"},
                  {3, -1, ""},     {4, 0, "234"},
                  {5, -1, ""},     {-1, -1, ""}};
  for (const auto &e : elements) {
    SCOPED_TRACE(e.index);
    char out[64] = {};
    EXPECT_EQ(get_string_from_json_string_array_by_key(text, "a", out, sizeof out, e.index), e.rc);
    EXPECT_STREQ(out, e.out);
  }
  // Element 1 has four characters, a, backslash, slash and b, and needs a fifth byte for the
  // terminator. The failure must clear all four bytes rather than leave a cut text.
  char small[4];
  memset(small, 'Z', sizeof small);
  EXPECT_EQ(get_string_from_json_string_array_by_key(text, "a", small, sizeof small, 1), -1);
  EXPECT_EQ(std::string(small, sizeof small), std::string(4, '\0'));
}

TEST_F(JsonReaders, IntegerMemberUsesJsonCConversion) {
  // A member that exists counts as success whatever its type, so the return code cannot tell "abc"
  // or an array from a real 0. Values beyond 32 bits stop at the limits, and fractions are cut
  // towards zero, -3.9 giving -3.
  const struct {
    const char *json;
    int32_t value;
  } cases[] = {
      {R"({"k":42})", 42},
      {R"({"k":-7})", -7},
      {R"({"k":1716300000123})", INT32_MAX},
      {R"({"k":-1716300000123})", INT32_MIN},
      {R"({"k":3.9})", 3},
      {R"({"k":-3.9})", -3},
      {R"({"k":"120"})", 120},
      {R"({"k":"abc"})", 0},
      {R"({"k":true})", 1},
      {R"({"k":[1]})", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    // No case expects 99, so a call that returns 0 without storing a value fails.
    int32_t v = 99;
    EXPECT_EQ(get_int_from_json_string_by_key(c.json, "k", &v), 0);
    EXPECT_EQ(v, c.value);
  }
}

TEST_F(JsonReaders, FailuresReturnTheirCodesAndLogTheirLines) {
  int32_t v = 5;
  EXPECT_EQ(get_int_from_json_string_by_key(R"({"a":1})", "k", &v), -1);
  // A failed read keeps the caller's value, so a default set beforehand survives.
  EXPECT_EQ(v, 5);
  EXPECT_NE(log().find("] json_object_object_get error\n"), std::string::npos);
  EXPECT_EQ(get_int_from_json_string_by_key(R"({"a":1})", "a", nullptr), -1);
  EXPECT_NE(log().find("] parameter cannot be a null pointer\n"), std::string::npos);
  EXPECT_EQ(get_int_from_json_string_by_key(nullptr, "a", &v), -1);
  EXPECT_NE(log().find("] param: NULL\n"), std::string::npos);
  char out[8];
  // Text that does not parse gives -2, apart from the -1 for a missing member or a bad argument.
  // The samples are a cut-off object, plain words, an empty text and bytes that are not valid
  // UTF-8.
  const char *broken[] = {"{\"a\":", "not json", "", "\xff\xfe{"};
  for (const char *text : broken) {
    EXPECT_EQ(get_string_from_json_string_by_key_unescape(text, "a", out, sizeof out), -2) << text;
  }
  EXPECT_NE(log().find("] json_tokener_parse\n"), std::string::npos);
  // A JSON text that is not an object has no members.
  EXPECT_EQ(get_string_from_json_string_by_key_unescape("[1,2]", "a", out, sizeof out), -1);
  EXPECT_EQ(get_size_from_json_string_array_by_key("\"x\"", "a", nullptr), -1);
  // The member is there and readable; the missing output buffer alone makes this fail.
  EXPECT_EQ(get_string_from_json_string_by_key_unescape(R"({"a":"x"})", "a", nullptr, 8), -1);
}

TEST_F(JsonReaders, ArraySize) {
  const struct {
    const char *json;
    int rc;
    int32_t size;
  } cases[] = {{R"({"a":[]})", 0, 0},
               {R"({"a":[1,"x",{}]})", 0, 3},
               {R"({"a":{"0":1}})", -1, -9},
               {R"({"a":"[1]"})", -1, -9},
               {R"({"b":[1]})", -1, -9}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    // The -9 must still be there after a failure. An object with the key "0" and a string that
    // looks like an array are both refused as arrays.
    int32_t size = -9;
    EXPECT_EQ(get_size_from_json_string_array_by_key(c.json, "a", &size), c.rc);
    EXPECT_EQ(size, c.size);
  }
  // A null size is accepted here, which lets a caller ask only whether the member is an array; the
  // integer reader treats a null output as an error.
  EXPECT_EQ(get_size_from_json_string_array_by_key(R"({"a":[1]})", "a", nullptr), 0);
}

TEST_F(JsonReaders, LongMemberFailsWithoutOverrun) {
  // Longer than the 3072-byte decoding buffer.
  std::string json = "{\"k\":\"" + std::string(5000, 'x') + "\"}";
  char out[64];
  EXPECT_EQ(get_string_from_json_string_by_key_unescape(json.c_str(), "k", out, sizeof out), -1);
  // out was not initialised, so 64 zeros show that the reader cleared the whole buffer on failure.
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '\0'));
}

// size is the limit given to unescape and includes the terminator; the real buffer is always 32
// bytes.
struct UnescapeCase {
  const char *name;
  const char *src;
  size_t size;
  const char *out;  // null: fails
  size_t out_len;   // bytes of out to compare (a \u0000 ends the string early)
};

TEST(Unescape, Table) {
  const UnescapeCase cases[] = {
      {"plain", "abc", 8, "abc", 3},
      {"simple escapes", R"(\"\\\/\b\f\n\r\t)", 16, "\"\\/\b\f\n\r\t", 8},
      {"two-byte utf-8", R"(\u00e9)", 8, "\xC3\xA9", 2},
      {"upper-case hex", R"(\u00E9)", 8, "\xC3\xA9", 2},
      {"one-byte from \\u", R"(\u0041)", 8, "A", 1},
      {"three-byte utf-8", R"(\u20ac)", 8, "\xE2\x82\xAC", 3},
      {"surrogate pair", R"(\ud83d\ude00)", 8, "\xF0\x9F\x98\x80", 4},
      {"highest code point", R"(\udbff\udfff)", 8, "\xF4\x8F\xBF\xBF", 4},
      {"zero byte", R"(a\u0000b)", 8, "a\0b", 3},
      {"trailing backslash dropped", "ab\\", 8, "ab", 2},
      {"high bytes pass", "\xff\x80", 8, "\xff\x80", 2},
      {"exact fit", "abc", 4, "abc", 3},
      {"no room for terminator", "abcd", 4, nullptr, 0},
      {"utf-8 does not fit", R"(a\u20ac)", 3, nullptr, 0},
      {"utf-8 just fits", R"(a\u20ac)", 5, "a\xE2\x82\xAC", 4},
      {"lone low surrogate", R"(\udc00)", 8, nullptr, 0},
      {"high surrogate alone", R"(\ud83dx)", 8, nullptr, 0},
      {"high surrogate at end", R"(\ud83d)", 8, nullptr, 0},
      {"high then non-low", R"(\ud83d\u0041)", 8, nullptr, 0},
      {"high then two highs", R"(\ud83d\ud83d)", 8, nullptr, 0},
      {"short hex at end", R"(\u12)", 8, nullptr, 0},
      {"bad hex", R"(\u12g4)", 8, nullptr, 0},
      {"unknown escape", R"(\x)", 8, nullptr, 0},
      {"zero size", "", 0, nullptr, 0},
      {"empty", "", 1, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char dst[32];
    memset(dst, 'Z', sizeof dst);
    char *r = unescape(c.src, dst, c.size);
    if (c.out == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_EQ(r, dst);
      // Compared by length, because the decoded zero byte in "a\0b" would end a C string
      // comparison after the first letter.
      EXPECT_EQ(std::string(dst, c.out_len), std::string(c.out, c.out_len));
      EXPECT_EQ(dst[c.out_len], '\0');
    }
    // Checked for failures too: what lies inside size after a failure is left open, but nothing
    // beyond it may change, and with size 0 not even a terminator may be written.
    for (size_t i = c.size; i < sizeof dst; ++i)
      ASSERT_EQ(dst[i], 'Z') << "wrote past size at " << i;
  }
  EXPECT_EQ(unescape(nullptr, nullptr, 4), nullptr);
}

TEST(Unescape, AnyBytesNeverOverrun) {
  // Every byte value after a backslash and in plain text, in small buffers.
  for (int b = 1; b < 256; ++b) {
    for (const char *tmpl : {"\\%c", "%c", "\\u%c%c%c%c", "\\ud800\\%c"}) {
      char src[32];
      // The loop starts at 1 because a zero byte would end the source text early.
      char ch = static_cast<char>(b);
      (void)snprintf(src, sizeof src, tmpl, ch, ch, ch, ch);
      // Sizes 0 to 7 let the limit fall before, inside and after a sequence of several bytes.
      for (size_t size = 0; size < 8; ++size) {
        char dst[16];
        memset(dst, 'Z', sizeof dst);
        (void)unescape(src, dst, size);
        for (size_t i = size; i < sizeof dst; ++i)
          ASSERT_EQ(dst[i], 'Z') << b << " " << size;
      }
    }
  }
}

// The doc forms read a text parsed once and must give what the text forms
// give for that text: result, output bytes (untouched, zeroed or written)
// and log lines, also for a null text and one that does not parse, where
// every read logs again.
void fixed_clock(struct timeval *tv) {
  tv->tv_sec = 1700000000;
  tv->tv_usec = 0;
}

TEST_F(JsonReaders, DocFormsGiveTheTextFormsResults) {
  station_set_clock(fixed_clock);  // equal time stamps on equal lines
  // The first text holds one member of each kind the readers treat differently, and the keys below
  // name each of them plus one that is missing. The others are texts without members: empty, not
  // JSON, an array at the top, and null.
  const char *texts[] = {R"({"s":"a\/b\u00e9","n":1234,"big":1700000000123,"a":["x",{"k":"v"}],)"
                         R"("e":[],"z":null,"o":{"msgType":"1001"},"t":true})",
                         "", "not json", "[1,2]", nullptr};
  const char *keys[] = {"s", "n", "big", "a", "e", "z", "o", "t", "missing"};
  for (const char *text : texts) {
    // Parsed once per text, outside the loop over the keys, so all the reads below share one tree
    // and a read that changed it would disturb the later ones.
    json_doc doc = json_doc_parse(text);
    // Holds the tree for this round of the loop; doc points into it and is of no use once the
    // guard has gone.
    json_guard tree(doc.tree);
    for (const char *key : keys) {
      SCOPED_TRACE(std::string(text != nullptr ? text : "(null)") + " / " + key);
      // With 32 the short values fit. With 3 the string fails, while 1234 still fits exactly: its
      // two remaining digits and the terminator.
      for (int size : {32, 3}) {
        char by_text[32], by_doc[32];
        memset(by_text, 'U', sizeof by_text);
        memset(by_doc, 'U', sizeof by_doc);
        // Marks the end of the log before each call, so that only the lines of that one call are
        // compared.
        size_t at = log().size();
        int rt = get_string_from_json_string_by_key_unescape(text, key, by_text, size);
        std::string log_text = log().substr(at);
        at = log().size();
        int rd = get_string_from_json_doc_by_key_unescape(&doc, key, by_doc, size);
        EXPECT_EQ(rd, rt);
        EXPECT_EQ(log().substr(at), log_text);
        // Compares the full buffers, filler included, so a byte that one form touches and the
        // other leaves alone shows up even behind the text.
        EXPECT_EQ(memcmp(by_doc, by_text, sizeof by_doc), 0);
        for (int index : {0, 1, 2}) {
          memset(by_text, 'U', sizeof by_text);
          memset(by_doc, 'U', sizeof by_doc);
          // Both calls stand in one expression and their order is not fixed, so only results and
          // buffers are compared here, not the log lines.
          EXPECT_EQ(get_string_from_json_doc_array_by_key(&doc, key, by_doc, size, index),
                    get_string_from_json_string_array_by_key(text, key, by_text, size, index));
          EXPECT_EQ(memcmp(by_doc, by_text, sizeof by_doc), 0);
        }
      }
      int32_t vt = -7, vd = -7;
      size_t at = log().size();
      int rt = get_int_from_json_string_by_key(text, key, &vt);
      std::string log_text = log().substr(at);
      at = log().size();
      EXPECT_EQ(get_int_from_json_doc_by_key(&doc, key, &vd), rt);
      EXPECT_EQ(log().substr(at), log_text);
      EXPECT_EQ(vd, vt);
      int32_t st = -7, sd = -7;
      EXPECT_EQ(get_size_from_json_doc_array_by_key(&doc, key, &sd),
                get_size_from_json_string_array_by_key(text, key, &st));
      EXPECT_EQ(sd, st);
    }
  }
  // The clock hook is shared by the whole process, so it is taken out again for the tests that
  // follow.
  station_set_clock(nullptr);
}

}  // namespace
