// Fuzz target: the JSON field readers (text and object forms) on any text, as
// the dispatcher and the sign-in use them on cloud messages and on the device
// service's answer.
//
// Every string result must be terminated inside its buffer, and a failed
// reader must leave the buffer either untouched or all zero.
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/json_utils.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/json_text.h"

namespace {

// The keys and buffer sizes the station reads with.
const char *const kKeys[] = {"messageId", "deviceId", "timestamp", "msg",         "msgType",
                             "data",      "lights",   "sn",        "labelConfig", "result",
                             "password",  "zipPath",  ""};
const int kSizes[] = {1, 2, 9, 32, 128, 1024};

void check_result(int rc, const std::vector<char> &before, const std::vector<char> &out) {
  size_t n = out.size();
  if (rc == 0) {
    if (memchr(out.data(), 0, n) == nullptr)
      abort();  // result without terminator
    return;
  }
  bool untouched = memcmp(before.data(), out.data(), n) == 0;
  bool zero = true;
  for (char c : out)
    zero = zero && c == 0;
  if (!untouched && !zero)
    abort();  // a failed read left a partly written buffer
}

void read_strings(const char *text, json_object *obj, const char *key) {
  for (int size : kSizes) {
    // Exactly sized heap buffers, so AddressSanitizer sees any write past the end.
    std::vector<char> before(static_cast<size_t>(size), 'x');
    std::vector<char> out = before;
    if (obj != nullptr) {
      out = before;
      check_result(get_string_from_json_by_key_unescape(obj, key, out.data(), size), before, out);
      for (int index = -1; index < 3; ++index) {
        out = before;
        check_result(get_string_from_json_array_by_key(obj, key, out.data(), size, index), before,
                     out);
      }
    }
  }
  // The text forms parse again on every call: once per key is enough.
  std::vector<char> before(1024, 'x');
  std::vector<char> out = before;
  int rc = get_string_from_json_string_by_key_unescape(text, key, out.data(), 1024);
  check_result(rc < 0 ? -1 : rc, before, out);
  out = before;
  rc = get_string_from_json_string_array_by_key(text, key, out.data(), 1024, 0);
  check_result(rc < 0 ? -1 : rc, before, out);
  int32_t value = 0;
  int32_t count = 0;
  (void)get_int_from_json_string_by_key(text, key, &value);
  (void)get_size_from_json_string_array_by_key(text, key, &count);
  if (obj != nullptr) {
    (void)get_int_from_json_by_key(obj, key, &value);
    (void)get_size_from_json_array_by_key(obj, key, &count);
    (void)get_size_from_json_array_by_key(obj, key, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz_text(data, size);
  json_object *obj = json_tokener_parse(text.c_str());
  for (const char *key : kKeys)
    read_strings(text.c_str(), obj, key);
  // Every member the text actually has, whatever its name.
  if (obj != nullptr && json_object_is_type(obj, json_type_object)) {
    json_object_object_foreach(obj, key, member) {
      (void)member;
      read_strings(text.c_str(), obj, key);
    }
  }
  json_object_put(obj);
  return 0;
}
