// What the control socket shows a technician beyond the status page: the
// watch lines of every kind of event, text and JSON, byte for byte as
// docs/operators.md documents them (ids that hold quotes or control bytes
// included), and the tag table picked by --since and ordered by --sort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "app/control_socket.h"
#include "base/clock.h"
#include "base/event_ring.h"
#include "link/tag_events.h"
#include "support_common.h"

using namespace std::chrono_literals;

namespace {

// Builds a tag event whose fixed fields print recognisably: the serial 0x00A1B2C3 keeps its
// leading zeros as eight hex digits, and the version 0x0102 reads "0102". Only the kind and the
// type byte vary between rows; fields not set here stay zero from the braces.
ring_event tag(uint8_t kind, uint8_t type) {
  ring_event e{};
  e.kind = kind;
  e.serial = 0x00A1B2C3;
  e.battery = 2987;
  e.version = 0x0102;
  e.tag_type = type;
  e.line = 2;  // back
  return e;
}

// Fills the three text fields with bounded copies, so a longer argument would be cut to its array
// and still end in a null byte.
ring_event cmd(uint8_t kind, const char *type, const char *id, const char *text) {
  ring_event e{};
  e.kind = kind;
  (void)snprintf(e.type, sizeof e.type, "%s", type);
  (void)snprintf(e.id, sizeof e.id, "%s", id);
  (void)snprintf(e.text, sizeof e.text, "%s", text);
  return e;
}

ring_event note(uint8_t kind) {
  ring_event e{};
  e.kind = kind;
  return e;
}

TEST(WatchLines, EveryKindReadsAsDocumented) {
  const char *tz = getenv("TZ");
  const std::string old_tz = tz != nullptr ? tz : "";
  (void)setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    ring_event e;
    const char *text;
    const char *json;  // after "seq" and "time_ms"
  };
  const Case cases[] = {
      {tag(RING_KEY, 0x81), "key        00A1B2C3  battery 2987  version 0102  line back",
       R"("kind":"key","sn":"00A1B2C3","battery":2987,"version":"0102","event_type":"81","line":"back"})"},
      {tag(RING_LIGHT_OFF, 0x82), "light-off  00A1B2C3  battery 2987  version 0102  line back",
       R"("kind":"light_off","sn":"00A1B2C3","battery":2987,"version":"0102","event_type":"82","line":"back"})"},
      {tag(RING_TAG_OTHER, 0x83), "event-83   00A1B2C3  battery 2987  version 0102  line back",
       R"("kind":"tag_event","sn":"00A1B2C3","battery":2987,"version":"0102","event_type":"83","line":"back"})"},
      {cmd(RING_COMMAND, "3015", "light-1", ""), "command    3015  id light-1",
       R"("kind":"command","type":"3015","id":"light-1"})"},
      {cmd(RING_COMMAND, "", "", ""), "command    -  id -",
       R"("kind":"command","type":"","id":""})"},
      {cmd(RING_REPLY, "", "light-1", "light disabled or sn is null"),
       "reply      id light-1  light disabled or sn is null",
       R"("kind":"reply","id":"light-1","msg":"light disabled or sn is null"})"},
      // An id is the cloud's text: shown printable, sent exactly in JSON.
      {cmd(RING_REPLY, "", "a \"b\"\tc", "ok"), "reply      id a \"b\"?c  ok",
       R"("kind":"reply","id":"a \"b\"\tc","msg":"ok"})"},
      // Regression: invalid UTF-8 in an id (a stray continuation byte, a
      // cut sequence, an overlong '/', a surrogate, a byte never in UTF-8)
      // went into the JSON line raw, which no strict reader takes: each
      // such byte is U+FFFD there; well-formed UTF-8 stays as it is.
      {cmd(RING_REPLY, "",
           "a\x80"
           "b\xe2\x82"
           "c\xc0\xaf\xed\xa0\x80\xff\xc3\xa9\xe2\x82\xac",
           "ok"),
       "reply      id a?b??c???????????  ok",
       "\"kind\":\"reply\",\"id\":\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "\xc3\xa9\xe2\x82\xac\",\"msg\":\"ok\"}"},
      {cmd(RING_COMMAND, "30\xff", "\xf4\x90\x80\x80", ""), "command    30?  id ????",
       "\"kind\":\"command\",\"type\":\"30\xef\xbf\xbd\",\"id\":\"\xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {cmd(RING_DROPPED, "", "", "not JSON"), "dropped    id -  not JSON",
       R"("kind":"dropped","id":"","reason":"not JSON"})"},
      {note(RING_GATE_TAKEN), "gate       taken", R"("kind":"gate_taken"})"},
      {note(RING_GATE_OPEN), "gate       open", R"("kind":"gate_open"})"},
      {note(RING_CLOUD_UP), "cloud      up", R"("kind":"cloud_up"})"},
      {note(RING_CLOUD_DOWN), "cloud      down", R"("kind":"cloud_down"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ring_event e = c.e;
    e.time_ms = 1700000000123;  // 2023-11-14 22:13:20.123 UTC
    e.seq = 41;
    std::string text, json;
    control_watch_line(e, false, text);
    control_watch_line(e, true, json);
    EXPECT_EQ(text, std::string("22:13:20.123  ") + c.text + "\n");
    EXPECT_EQ(json, std::string(R"({"seq":41,"time_ms":1700000000123,)") + c.json + "\n");
    // Valid JSON for a strict reader: UTF-8 checked.
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object *o = json_tokener_parse_ex(tok, json.c_str(), static_cast<int>(json.size()));
    EXPECT_NE(o, nullptr) << json;
    json_object_put(o);
    json_tokener_free(tok);
  }
  std::string lost, lost_json;
  control_watch_lost_line(37, false, lost);
  control_watch_lost_line(37, true, lost_json);
  EXPECT_EQ(lost, "lost 37 events\n");
  EXPECT_EQ(lost_json, "{\"kind\":\"lost\",\"count\":37}\n");
  if (old_tz.empty())
    (void)unsetenv("TZ");
  else
    (void)setenv("TZ", old_tz.c_str(), 1);
  tzset();
}

// The watch stream past events that never came: a producer whose slot a
// lapped producer still writes drops its event, and its number is never
// filled. The real control thread serves a watcher in a child process
// (driven over a pipe: 'p' publishes a key event, 'd' drops one), so the
// stream is read as tagstationctl reads it. Every event after a dropped
// one still comes, behind one "lost" line for the dropped ones; a stream
// that waited for the number to be filled would stall for good.
TEST(WatchStream, GoesOnPastEventsThatNeverCame) {
  ts_test::TempDir dir;
  const std::string socket_path = dir.file("control");
  int cmd[2];
  ASSERT_EQ(pipe2(cmd, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)close(cmd[1]);
    if (chdir(dir.path().c_str()) != 0)
      _exit(2);
    const int listener = control_socket_open(socket_path.c_str());
    pthread_t t;
    if (listener < 0 ||
        pthread_create(&t, nullptr, thread_control,
                       reinterpret_cast<void *>(static_cast<intptr_t>(listener))) != 0)
      _exit(2);
    uint32_t serial = 0x00A1B2C0;
    for (char c; read(cmd[0], &c, 1) == 1;) {
      if (c == 'p')
        event_ring_tag(RING_KEY, serial++, 3000, 0x0102, 0x81, 2);
      else if (c == 'd')
        (void)event_ring_drop_for_tests();
    }
    _exit(0);  // no exit handlers while the control thread runs
  }
  (void)close(cmd[0]);
  struct ChildGuard {
    pid_t pid;
    int pipe_fd;
    ~ChildGuard() {
      (void)close(pipe_fd);
      int status = 0;
      (void)waitpid(pid, &status, 0);
    }
  } guard{pid, cmd[1]};

  int fd = -1;
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        (void)snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
          return true;
        (void)close(fd);
        fd = -1;
        return false;
      },
      10s));
  ASSERT_EQ(send(fd, "watch --json\n", 13, MSG_NOSIGNAL), 13);
  std::string stream;
  // The next `count` lines of the stream, each as "key" or "lost N".
  auto next_lines = [&](size_t count) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (lines.size() < count && std::chrono::steady_clock::now() < end) {
      const size_t nl = stream.find('\n');
      if (nl == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, 100) == 1) {
          const ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0)
            break;
          stream.append(buf, static_cast<size_t>(n));
        }
        continue;
      }
      json_object *o = json_tokener_parse(stream.substr(0, nl).c_str());
      stream.erase(0, nl + 1);
      json_object *kind = nullptr, *n = nullptr;
      std::string line = "?";
      if (o != nullptr && json_object_object_get_ex(o, "kind", &kind)) {
        line = json_object_get_string(kind);
        if (line == "lost" && json_object_object_get_ex(o, "count", &n))
          line += " " + std::to_string(json_object_get_int64(n));
      }
      json_object_put(o);
      lines.push_back(line);
    }
    return lines;
  };
  ASSERT_EQ(next_lines(1), std::vector<std::string>{"watching"});
  struct Case {
    const char *steps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"p", {"key"}},
      {"pdp", {"key", "lost 1", "key"}},
      {"ddp", {"lost 2", "key"}},
      {"pd", {"key", "lost 1"}},
      {"p", {"key"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.steps);
    const size_t len = strlen(c.steps);
    ASSERT_EQ(write(cmd[1], c.steps, len), static_cast<ssize_t>(len));
    EXPECT_EQ(next_lines(c.lines.size()), c.lines);
  }
  (void)close(fd);
}

// The clock callback takes no state of its own, so the tests move time by changing this variable.
int64_t g_now_s = 1700000000;
void test_clock(struct timeval *tv) {
  tv->tv_sec = static_cast<time_t>(g_now_s);
  tv->tv_usec = 0;
}

// The serials of a tag table answer, in order: text (after the two header
// lines) or JSON.
std::string serials(const std::string &answer) {
  std::string out;
  if (answer.rfind("{", 0) == 0) {
    json_object *o = json_tokener_parse(answer.c_str());
    json_object *list = nullptr;
    // An answer that does not parse or has no "tags" yields an empty string, which matches no
    // expected order.
    if (o != nullptr && json_object_object_get_ex(o, "tags", &list)) {
      for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *sn = nullptr;
        (void)json_object_object_get_ex(json_object_array_get_idx(list, i), "sn", &sn);
        out += std::string(out.empty() ? "" : " ") + json_object_get_string(sn);
      }
    }
    // Frees the whole tree; list and sn only borrow from it, and the serials are already copied
    // into out.
    json_object_put(o);
    return out;
  }
  std::istringstream in(answer);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n)
    if (n >= 2)
      out += (out.empty() ? "" : " ") + line.substr(0, 8);
  return out;
}

TEST(TagViews, SinceAndBatterySortPickAndOrderTheTags) {
  tag_tables_reset();
  station_set_clock(test_clock);
  const int64_t now = 1700000000;
  struct Heard {
    uint32_t serial;
    uint16_t battery;
    int64_t ago_s;
  };
  // A: long ago; B and D share the lowest battery (D heard later).
  const Heard heard[] = {
      {0xA, 3000, 4000}, {0xB, 2500, 90}, {0xC, 2900, 30}, {0xD, 2500, 5}, {0xE, 3100, 0}};
  for (const Heard &h : heard) {
    g_now_s = now - h.ago_s;
    ASSERT_EQ(tag_table_add(h.serial, h.battery), 1);
  }
  g_now_s = now;
  struct Case {
    const char *request;
    const char *header;  // first line; null for JSON
    const char *order;
  };
  const Case cases[] = {
      {"tags", "5 tags heard, newest first", "0000000E 0000000D 0000000C 0000000B 0000000A"},
      {"tags --sort heard", "5 tags heard, newest first",
       "0000000E 0000000D 0000000C 0000000B 0000000A"},
      {"tags --sort battery", "5 tags heard, lowest battery first",
       "0000000D 0000000B 0000000C 0000000A 0000000E"},
      {"tags --since 60", "3 tags heard in the last 60 s, newest first",
       "0000000E 0000000D 0000000C"},
      {"tags --since 90", "4 tags heard in the last 90 s, newest first",
       "0000000E 0000000D 0000000C 0000000B"},
      {"tags --since 89s", "3 tags heard in the last 89 s, newest first",
       "0000000E 0000000D 0000000C"},
      {"tags --since 1m --sort battery", "3 tags heard in the last 60 s, lowest battery first",
       "0000000D 0000000C 0000000E"},
      {"tags --sort battery --since 2h", "5 tags heard in the last 7200 s, lowest battery first",
       "0000000D 0000000B 0000000C 0000000A 0000000E"},
      {"tags --since 0", "1 tags heard in the last 0 s, newest first", "0000000E"},
      {"tags --since 1d --json", nullptr, "0000000E 0000000D 0000000C 0000000B 0000000A"},
      {"tags --json --sort battery --since 90", nullptr, "0000000D 0000000B 0000000C 0000000E"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    std::string out;
    ASSERT_EQ(control_answer(c.request, out), 0) << out;
    if (c.header != nullptr) {
      EXPECT_EQ(out.substr(0, out.find('\n')), c.header);
    }
    EXPECT_EQ(serials(out), c.order) << out;
  }

  const std::string unknown = "error: unknown request";
  const struct {
    const char *request;
    std::string starts;
  } refused[] = {
      {"tags --since", unknown},
      {"tags --sort", unknown},
      {"tags --since 5x", "error: --since takes N, Ns, Nm, Nh or Nd"},
      {"tags --since -5", "error: --since takes"},
      {"tags --since m", "error: --since takes"},
      {"tags --since 1234567", "error: --since takes"},
      {"tags --sort volts", "error: --sort takes heard or battery\n"},
      {"tags --json --json", unknown},
      {"tags --sort battery --sort heard", unknown},
      {"tags --since 1 --since 2", unknown},
      {"tags  --json", unknown},
      {"tags ", unknown},
      {"tags --verbose", unknown},
      {"tagsx", unknown},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.request);
    std::string out;
    EXPECT_EQ(control_answer(r.request, out), -1);
    EXPECT_EQ(out.rfind(r.starts, 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  }
  station_set_clock(nullptr);
  tag_tables_reset();
}

}  // namespace
