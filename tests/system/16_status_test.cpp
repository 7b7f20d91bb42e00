// The technician's and the operator's views of a running station: the real
// station with mosquitto and the virtual radio module, asked through the
// real tagstationctl on its control socket and through its metrics file.
// The counts must be exactly what the test made happen (commands, events,
// broken frames, a broker restart); node_exporter must serve the file and
// promtool must accept it; bad, slow and flooding clients get error lines
// while the station's frames and replies go on unaffected; no secret shows.
#include <grp.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/control_socket.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::envelope;
using ts_sys::Reply;
using ts_sys::TagRig;

namespace {

constexpr char kAppKey[] = "APPKEY-must-not-show-1f2e";
constexpr char kAppSecret[] = "APPSECRET-must-not-show-9c8b";
constexpr char kRawPassword[] = "test-raw-password";  // the rig's mqttRawPassword

const std::string kCtl = std::string(TAGSTATION_BINARY_DIR) + "/tagstationctl";

// Runs tagstationctl with args; returns its exit status, output in *out.
int ctl(const ts_test::TempDir &tmp, const std::vector<std::string> &args, std::string *out) {
  std::vector<std::string> argv{kCtl};
  argv.insert(argv.end(), args.begin(), args.end());
  ts_test::Child child;
  const std::string path = tmp.file("ctl.out");
  (void)unlink(path.c_str());  // each call's output on its own
  if (!child.start(argv, {}, path))
    return -1;
  int status = -1;
  if (!child.wait_exit(15s, &status))
    return -1;
  *out = ts_test::read_file(path);
  return status;
}

// A parsed JSON answer; null on a parse failure. Caller releases.
json_object *parse(const std::string &text) {
  return json_tokener_parse(text.c_str());
}

// The value at a dotted path ("cloud.connections"), -1 when absent.
int64_t at(json_object *o, const std::string &path) {
  std::istringstream in(path);
  std::string key;
  while (std::getline(in, key, '.')) {
    json_object *next = nullptr;
    if (o == nullptr || !json_object_object_get_ex(o, key.c_str(), &next))
      return -1;
    o = next;
  }
  if (json_object_is_type(o, json_type_boolean))
    return json_object_get_boolean(o) ? 1 : 0;
  return json_object_get_int64(o);
}

// Samples of a Prometheus text: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string &text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    size_t sp = line.rfind(' ');
    if (sp != std::string::npos)
      out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Connects to the control socket; -1 on failure.
int connect_control(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
    return fd;
  if (fd >= 0)
    (void)close(fd);
  return -1;
}

// Reads until the station closes the connection (at most `limit`).
std::string read_all(int fd, std::chrono::milliseconds limit) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ask_raw(const std::string &path, const std::string &bytes,
                    std::chrono::milliseconds pause = 0ms) {
  int fd = connect_control(path);
  if (fd < 0)
    return "(no connection)";
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (pause > 0ms)
    std::this_thread::sleep_for(pause);
  std::string out = read_all(fd, 10s);
  (void)close(fd);
  return out;
}

void expect_no_secret(const std::string &text, const char *what) {
  for (const char *secret : {kAppKey, kAppSecret, kRawPassword})
    EXPECT_EQ(text.find(secret), std::string::npos) << what << " shows a secret";
}

struct StatusRig {
  ts_test::TempDir tmp;
  TagRig rig;
  std::string socket_path = tmp.file("control");
  std::string metrics_dir = tmp.file("textfile");
  std::string metrics_path = metrics_dir + "/tagstation.prom";

  bool start(const std::map<std::string, std::string> &more = {}) {
    (void)mkdir(metrics_dir.c_str(), 0755);
    std::map<std::string, std::string> settings = {{"control_socket", socket_path},
                                                   {"metrics_file", metrics_path},
                                                   {"metrics_interval_s", "1"},
                                                   {"app_key", kAppKey},
                                                   {"app_secret", kAppSecret}};
    settings.insert(more.begin(), more.end());
    return rig.start(settings, {"--unit-ms", "50", "--events", "back", "--serials",
                                "000000B0,00A1B2C3,00A1B2C4"});
  }
};

TEST(StatusViews, CountExactlyWhatHappened) {
  REQUIRE_RIG();
  StatusRig s;
  ASSERT_TRUE(s.start({{"uplink_buffer", "100"}})) << s.rig.why();
  TagRig &rig = s.rig;

  // Two tag commands that go through the module, one refused, three dropped.
  ASSERT_TRUE(rig.publish(command("A1", "3015", ts_sys::light_on_data("00A1B2C3", "1"))));
  Reply r;
  ASSERT_TRUE(rig.wait_reply("A1", &r));
  ASSERT_TRUE(rig.wait_tag_reports(1, 10s)) << "the light goes off after 50 ms";
  ASSERT_TRUE(rig.publish(command("L1", "3022", ts_sys::kLabelData)));
  ASSERT_TRUE(rig.wait_reply("L1", &r));
  ASSERT_TRUE(rig.publish(command("E1", "3015", R"({"lights":[]})")));
  ASSERT_TRUE(rig.wait_reply("E1", &r));
  EXPECT_EQ(r.msg, "light disabled or sn is null");
  ASSERT_TRUE(rig.publish("this is not JSON"));
  ASSERT_TRUE(rig.publish(envelope("N2", R"({"data":{}})")));
  ASSERT_TRUE(rig.publish(command("U1", "7777", "{}")));
  // Events: a key press and a frame with a broken preamble.
  ASSERT_TRUE(rig.vradio.command("press 00A1B2C4"));
  ASSERT_TRUE(rig.station.wait_for("key down tag:00a1b2c4", 5s));
  ASSERT_TRUE(rig.vradio.command("broken back preamble"));
  ASSERT_TRUE(rig.station.wait_for("msgType 7777 not handled", 5s));
  // The broker restarts: one connection lost, one more made. The station and
  // the test's own subscribers subscribe again before the next command.
  const std::vector<std::string> subscriptions = {
      std::string(ts_sys::kCommandTopic) + " (QoS 2)",
      std::string(ts_sys::kReplyTopic) + " (QoS 2)",
      std::string(ts_sys::kReportTopic) + " (QoS 2)",
  };
  std::vector<int> seen;
  for (const auto &sub : subscriptions)
    seen.push_back(ts_test::count_occurrences(rig.broker().log(), sub));
  // One value of the status now, -1 when the status cannot be read.
  auto status_now = [&](const char *path) {
    std::string now;
    if (ctl(s.tmp, {"-s", s.socket_path, "status", "--json"}, &now) != 0)
      return int64_t{-1};
    json_object *o = parse(now);
    const int64_t value = o != nullptr ? at(o, path) : -1;
    json_object_put(o);
    return value;
  };
  // Messages in the uplink buffer (sent and not yet confirmed, or waiting).
  auto uplink_depth = [&] { return status_now("cloud.uplink.depth"); };
  // Every reply so far confirmed by the broker first (a reply still on its
  // way when the broker goes would count as a publish failure).
  ASSERT_TRUE(ts_test::wait_until([&] { return uplink_depth() == 0; }, 30s));
  rig.broker().stop();
  const auto outage_end = std::chrono::steady_clock::now() + 1500ms;
  // A light goes off while the link is down (the station has seen it go):
  // its report waits in the uplink buffer and goes out after the
  // reconnection. The outage lasts 1.5 s.
  ASSERT_TRUE(ts_test::wait_until([&] { return status_now("cloud.connected") == 0; }, 30s))
      << rig.station.output();
  ASSERT_TRUE(rig.vradio.command("report 00A1B2C3 82 2000"));
  ASSERT_TRUE(ts_test::wait_until([&] { return uplink_depth() >= 1; }, 30s))
      << rig.station.output();
  std::this_thread::sleep_until(outage_end);
  ASSERT_TRUE(rig.broker().start());
  for (size_t i = 0; i < subscriptions.size(); ++i)
    ASSERT_TRUE(rig.broker().wait_log(subscriptions[i], seen[i] + 1, 30s)) << subscriptions[i];
  ASSERT_TRUE(rig.publish(command("R2", "3022", R"({"label1":"1"})")));
  ASSERT_TRUE(rig.wait_reply("R2", &r, 20s)) << rig.station.output();
  EXPECT_EQ(r.msg, "sn is empty");
  ASSERT_TRUE(rig.wait_tag_reports(2, 10s)) << "the kept light-off report";
  // Its delivery confirmed to the station too.
  ASSERT_TRUE(ts_test::wait_until([&] { return uplink_depth() == 0; }, 30s));

  std::string text;
  ASSERT_EQ(ctl(s.tmp, {"-s", s.socket_path, "status", "--json"}, &text), 0) << text;
  expect_no_secret(text, "status --json");
  json_object *st = parse(text);
  ASSERT_NE(st, nullptr) << text;
  const std::map<std::string, int64_t> expected = {
      {"cloud.connected", 1},
      {"cloud.connections", 2},
      {"cloud.disconnections", 1},
      {"cloud.messages_received", 7},
      {"cloud.messages_dropped.not_json", 1},
      {"cloud.messages_dropped.no_msgtype", 1},
      {"cloud.messages_dropped.unknown_type", 1},
      {"cloud.messages_dropped.no_msg", 0},
      {"cloud.replies_published", 4},
      {"cloud.reports_published.9007", 2},
      {"cloud.uplink.dropped", 0},
      {"cloud.uplink.set_aside", 0},
      {"cloud.uplink.depth", 0},
      {"cloud.reports_published.9008", 2},
      {"cloud.publish_failures", 0},
      {"link.frames_written.head", 2},
      {"link.frames_written.payload", 2},
      {"link.frame_write_failures.head", 0},
      {"link.ready_words", 2},
      {"link.closing_words.FF", 2},
      {"link.closing_words.TT", 0},
      {"link.lines.send.frames_read", 4},
      {"link.lines.send.refused_preamble", 0},
      {"link.lines.back.frames_read", 3},
      {"link.lines.back.refused_preamble", 1},
      {"link.lines.back.refused_length", 0},
      {"link.lines.data.frames_read", 0},
      {"link.tag_events.key", 1},
      {"link.tag_events.light_off", 2},
      {"link.tag_events.other", 0},
      {"gate.open", 1},
      {"gate.closings", 2},
      {"gate.timeouts", 0},
      {"gate.held_ms", 0},
      {"queues.tag_events.depth", 0},
      {"queues.tag_events.peak", 1},
      {"queues.cloud_messages.depth", 0},
      {"tags.heard", 2},
      {"station.lights_enabled", 1},
  };
  for (const auto &[path, value] : expected)
    EXPECT_EQ(at(st, path), value) << path;
  // The broken frame is made for tag 000000B0: no byte after its damaged
  // preamble can begin one, so the whole frame is skipped.
  EXPECT_EQ(at(st, "link.lines.back.bytes_skipped"), 32);
  EXPECT_GE(at(st, "queues.cloud_messages.peak"), 1);
  // The report made while offline waited; the station report of the new
  // connection may have waited behind it too.
  EXPECT_GE(at(st, "cloud.uplink.buffered"), 1);
  EXPECT_LE(at(st, "cloud.uplink.buffered"), 2);
  json_object *station = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(st, "station", &station));
  json_object *serial = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(station, "serial", &serial));
  EXPECT_STREQ(json_object_get_string(serial), ts_sys::kStationSn);

  // The last commands, newest first, with what became of each.
  struct Want {
    const char *type, *id, *result;
  };
  const Want commands[] = {
      {"3022", "R2", "sn is empty"},
      {"7777", "U1", "dropped: unknown msgType"},
      {"", "N2", "dropped: no msgType"},
      {"", "", "dropped: not JSON"},
      {"3015", "E1", "light disabled or sn is null"},
      {"3022", "L1", "ok"},
      {"3015", "A1", "ok"},
  };
  json_object *list = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(st, "commands", &list));
  ASSERT_EQ(json_object_array_length(list), std::size(commands)) << text;
  for (size_t i = 0; i < std::size(commands); ++i) {
    json_object *c = json_object_array_get_idx(list, i);
    json_object *f = nullptr;
    SCOPED_TRACE(commands[i].id);
    ASSERT_TRUE(json_object_object_get_ex(c, "type", &f));
    EXPECT_STREQ(json_object_get_string(f), commands[i].type);
    ASSERT_TRUE(json_object_object_get_ex(c, "id", &f));
    EXPECT_STREQ(json_object_get_string(f), commands[i].id);
    ASSERT_TRUE(json_object_object_get_ex(c, "result", &f));
    EXPECT_STREQ(json_object_get_string(f), commands[i].result);
  }

  // The metrics file reports the same counts (written every second).
  std::map<std::string, double> m;
  const std::map<std::string, double> want_metrics = {
      {"tagstation_cloud_connected", 1},
      {"tagstation_cloud_connections_total", 2},
      {"tagstation_cloud_disconnections_total", 1},
      {"tagstation_cloud_messages_received_total", 7},
      {"tagstation_cloud_messages_dropped_total{reason=\"not_json\"}", 1},
      {"tagstation_cloud_messages_dropped_total{reason=\"no_msgtype\"}", 1},
      {"tagstation_cloud_messages_dropped_total{reason=\"unknown_type\"}", 1},
      {"tagstation_cloud_replies_published_total", 4},
      {"tagstation_cloud_reports_published_total{type=\"9007\"}", 2},
      {"tagstation_uplink_dropped_total", 0},
      {"tagstation_uplink_set_aside_total", 0},
      {"tagstation_uplink_buffer_depth", 0},
      {"tagstation_cloud_reports_published_total{type=\"9008\"}", 2},
      {"tagstation_frames_written_total{kind=\"head\"}", 2},
      {"tagstation_frames_written_total{kind=\"payload\"}", 2},
      {"tagstation_closing_words_total{word=\"FF\"}", 2},
      {"tagstation_frames_read_total{line=\"send\"}", 4},
      {"tagstation_frames_read_total{line=\"back\"}", 3},
      {"tagstation_frames_refused_total{line=\"back\",reason=\"preamble\"}", 1},
      {"tagstation_tag_events_total{type=\"key\"}", 1},
      {"tagstation_tag_events_total{type=\"light_off\"}", 2},
      {"tagstation_gate_closings_total", 2},
      {"tagstation_gate_timeouts_total", 0},
      {"tagstation_gate_closed", 0},
      {"tagstation_queue_depth{queue=\"cloud_messages\"}", 0},
      {"tagstation_tags_heard", 2},
  };
  const bool same = ts_test::wait_until(
      [&] {
        m = samples(ts_test::read_file(s.metrics_path));
        for (const auto &[name, value] : want_metrics) {
          auto it = m.find(name);
          if (it == m.end() || it->second != value)
            return false;
        }
        return true;
      },
      5s);
  for (const auto &[name, value] : want_metrics)
    EXPECT_EQ(m.count(name) ? m[name] : -1, value) << name;
  EXPECT_TRUE(same);
  const std::string metrics = ts_test::read_file(s.metrics_path);
  expect_no_secret(metrics, "metrics file");
  EXPECT_NE(metrics.find("# TYPE tagstation_frames_read_total counter\n"), std::string::npos);
  EXPECT_NE(metrics.find("# HELP tagstation_cloud_connected "), std::string::npos);

  // The readable page and the tag table.
  ASSERT_EQ(ctl(s.tmp, {"-s", s.socket_path, "status"}, &text), 0) << text;
  expect_no_secret(text, "status");
  EXPECT_NE(text.find("TS0001"), std::string::npos) << text;
  EXPECT_NE(text.find("cloud link      connected"), std::string::npos) << text;
  EXPECT_NE(text.find("module gate     open"), std::string::npos) << text;
  ASSERT_EQ(ctl(s.tmp, {"-s", s.socket_path, "tags"}, &text), 0) << text;
  const size_t pressed = text.find("00A1B2C4");
  const size_t lit = text.find("00A1B2C3");
  ASSERT_NE(pressed, std::string::npos) << text;
  ASSERT_NE(lit, std::string::npos) << text;
  EXPECT_NE(text.find("2 tags heard"), std::string::npos) << text;
  EXPECT_NE(text.find("00A1B2C3     3000"), std::string::npos) << text;
  json_object_put(st);

  // The socket is the owner's only, and the format passes promtool.
  struct stat sb {};
  ASSERT_EQ(stat(s.socket_path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  if (access("/usr/bin/promtool", X_OK) == 0) {
    ts_test::Child promtool;
    ASSERT_TRUE(promtool.start(
        {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < \"$0\"", s.metrics_path}, {},
        s.tmp.file("promtool.out")));
    int status = -1;
    ASSERT_TRUE(promtool.wait_exit(30s, &status));
    EXPECT_EQ(status, 0) << ts_test::read_file(s.tmp.file("promtool.out"));
  } else {
    ADD_FAILURE() << "promtool missing: run scripts/setup.sh (Debian package prometheus)";
  }
}

TEST(StatusViews, NodeExporterServesTheMetricsFile) {
  REQUIRE_RIG();
  const char *exporter = "/usr/bin/prometheus-node-exporter";
  if (access(exporter, X_OK) != 0)
    GTEST_FAIL() << "prometheus-node-exporter missing: run scripts/setup.sh";
  StatusRig s;
  ASSERT_TRUE(s.start()) << s.rig.why();
  ASSERT_TRUE(ts_test::wait_until([&] { return ts_test::file_exists(s.metrics_path); }, 5s));
  const int port = ts_test::free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ts_test::Child node;
  ASSERT_TRUE(
      node.start({exporter, "--web.listen-address=" + address, "--collector.disable-defaults",
                  "--web.disable-exporter-metrics", "--collector.textfile",
                  "--collector.textfile.directory=" + s.metrics_dir},
                 {}, s.tmp.file("node.out")));
  std::string body;
  const bool served = ts_test::wait_until(
      [&] {
        ts_test::Child curl;
        if (!curl.start({"/usr/bin/curl", "-sf", "http://" + address + "/metrics"}, {},
                        s.tmp.file("curl.out")))
          return false;
        int status = -1;
        if (!curl.wait_exit(10s, &status) || status != 0)
          return false;
        body = ts_test::read_file(s.tmp.file("curl.out"));
        // The sample line, not the HELP line that begins with the same words.
        return body.find("\ntagstation_cloud_connected 1\n") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(served) << body << ts_test::read_file(s.tmp.file("node.out"));
  EXPECT_NE(body.find("tagstation_frames_read_total{line=\"back\"}"), std::string::npos);
  EXPECT_NE(body.find("tagstation_info{product=\"10045\",station=\"TS0001\",version="),
            std::string::npos)
      << body;
  // The collector read the file without complaint.
  EXPECT_NE(body.find("node_textfile_scrape_error 0"), std::string::npos) << body;
  // The file's time as the alert TagstationMetricsStale reads it: by its
  // path in the label "file" (packaging/prometheus/tagstation-rules.yml).
  EXPECT_NE(body.find("node_textfile_mtime_seconds{file=\"" + s.metrics_path + "\"}"),
            std::string::npos)
      << body;
}

TEST(StatusViews, BadSlowAndFloodingClientsGetErrorsAndTheStationGoesOn) {
  REQUIRE_RIG();
  StatusRig s;
  ASSERT_TRUE(s.start()) << s.rig.why();
  TagRig &rig = s.rig;

  struct Case {
    std::string bytes;
    std::chrono::milliseconds pause;  // before reading (and so before any more bytes)
    std::string answer;
  };
  const Case cases[] = {
      {"reboot\n", 0ms,
       "error: unknown request (status, status --json, tags, tags --json, watch, watch --json)\n"},
      {"status --verbose\n", 0ms,
       "error: unknown request (status, status --json, tags, tags --json, watch, watch --json)\n"},
      {std::string("stat\x01us\n", 8), 0ms, "error: malformed request\n"},
      {std::string(200, 's'), 0ms, "error: request too long\n"},
      {"stat", 0ms, "error: request too slow\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ask_raw(s.socket_path, c.bytes, c.pause), c.answer);
  }

  // A hundred clients connect at once and stay silent, and another thread
  // asks for the status page as fast as it can, while the cloud sends light
  // commands: every command is answered and reaches the module.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_control(s.socket_path);
    if (fd >= 0)
      idle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0}, busy{0};
  std::thread flood([&] {
    while (!stop.load()) {
      std::string a = ask_raw(s.socket_path, "status\n");
      if (a.rfind("tagstation ", 0) == 0)
        pages.fetch_add(1);
      else if (a.rfind("error: busy", 0) == 0)
        busy.fetch_add(1);
    }
  });
  std::string why;
  EXPECT_TRUE(ts_sys::light_ons_carried_out(rig, 5, &why)) << why;
  stop.store(true);
  flood.join();
  // Beyond the client limit a connection is turned away at once; the
  // silent ones that got a place are told they were too slow.
  int turned_away = 0, too_slow = 0;
  for (int fd : idle) {
    std::string a = read_all(fd, 5s);
    turned_away += a == "error: busy, too many clients\n" ? 1 : 0;
    too_slow += a == "error: request too slow\n" ? 1 : 0;
    (void)close(fd);
  }
  EXPECT_EQ(turned_away + too_slow, static_cast<int>(idle.size()));
  EXPECT_GE(turned_away, 100 - 2 * 8);
  EXPECT_GT(pages.load() + busy.load(), 0);
  std::string text;
  EXPECT_EQ(ctl(s.tmp, {"-s", s.socket_path, "status"}, &text), 0) << text;
  EXPECT_TRUE(rig.station.running());
}

// Sends `bytes` cut at the offsets in `cuts`, each piece only once the
// station has read everything before it (SIOCOUTQ of a Unix socket counts
// what the peer has not read), so every piece is one read of the station;
// then reads the answer to its end.
std::string ask_piecewise(const std::string &path, const std::string &bytes,
                          const std::vector<size_t> &cuts) {
  int fd = connect_control(path);
  if (fd < 0)
    return "(no connection)";
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    (void)send(fd, bytes.data() + from, end - from, MSG_NOSIGNAL);
    from = end;
    (void)ts_test::wait_until(
        [&] {
          int unread = -1;
          return ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0;
        },
        10s);
  }
  std::string out = read_all(fd, 10s);
  (void)close(fd);
  return out;
}

// A request read one byte at a time, or in two pieces cut anywhere (the
// "\r" of a "\r\n" line end apart from its "\n" included), is answered as
// when it comes whole: the suite used to send every request in one piece.
TEST(StatusViews, RequestsInPiecesOfAnySizeAreAnsweredAsWhole) {
  REQUIRE_RIG();
  StatusRig s;
  ASSERT_TRUE(s.start()) << s.rig.why();
  struct Case {
    std::string request;
    std::string starts;  // what the answer begins with
  };
  const Case cases[] = {
      {"status\n", "tagstation "},
      {"status --json\n", "{"},
      {"tags --sort battery\r\n", "0 tags heard"},
  };
  for (const Case &c : cases) {
    std::vector<std::vector<size_t>> splits{{}};
    std::vector<size_t> bytes;
    for (size_t k = 1; k < c.request.size(); ++k) {
      bytes.push_back(k);
      splits.push_back({k});
    }
    splits.push_back(bytes);
    for (const std::vector<size_t> &cuts : splits) {
      SCOPED_TRACE(c.request + (cuts.size() > 1 ? " one byte a read"
                                : cuts.empty()  ? " whole"
                                                : " split at " + std::to_string(cuts[0])));
      const std::string answer = ask_piecewise(s.socket_path, c.request, cuts);
      EXPECT_EQ(answer.rfind(c.starts, 0), 0u) << answer;
      EXPECT_EQ(answer.find("error:"), std::string::npos) << answer;
    }
  }
}

// Regression guard: a client that hangs up before its request line is
// complete must give its place back at once. Eight such clients (the
// client limit) would otherwise lock everyone out until their deadlines,
// with the control thread spinning on their closed sockets meanwhile.
TEST(StatusViews, ClientsThatHangUpEarlyGiveTheirPlacesBackAtOnce) {
  REQUIRE_RIG();
  StatusRig s;
  ASSERT_TRUE(s.start()) << s.rig.why();
  // Half a request, then the sending side closed: the station closes at
  // once, with nothing to say (no "error: request too slow" at the
  // deadline).
  std::vector<int> fds;
  for (int i = 0; i < kControlClients; ++i) {
    int fd = connect_control(s.socket_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "sta", 3, MSG_NOSIGNAL), 3);
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    EXPECT_EQ(read_all(fd, 10s), "");
    (void)close(fd);
  }
  EXPECT_EQ(ask_raw(s.socket_path, "status\n").rfind("tagstation ", 0), 0u);
  // Connected and closed at once, eight times: a status request is
  // answered; a second try is allowed only for the moment the eight are
  // still being taken (the station may accept them together with it).
  for (int i = 0; i < kControlClients; ++i) {
    int fd = connect_control(s.socket_path);
    ASSERT_GE(fd, 0);
    (void)close(fd);
  }
  std::string answer = ask_raw(s.socket_path, "status\n");
  if (answer == "error: busy, too many clients\n")
    answer = ask_raw(s.socket_path, "status\n");
  EXPECT_EQ(answer.rfind("tagstation ", 0), 0u) << answer;
}

TEST(StatusViews, TagstationctlFindsTheSocketInTheSettingsAndReportsProblems) {
  ts_test::TempDir tmp;
  const std::string conf = tmp.file("station.conf");
  ASSERT_TRUE(ts_test::write_file(conf, "board = sim\nboard_sim_dir = /tmp\n"));
  std::string out;
  EXPECT_EQ(ctl(tmp, {"-c", conf, "status"}, &out), 2);
  EXPECT_NE(out.find("control socket is off"), std::string::npos) << out;
  ASSERT_TRUE(ts_test::write_file(
      conf, "board = sim\nboard_sim_dir = /tmp\ncontrol_socket = " + tmp.file("none") + "\n"));
  EXPECT_EQ(ctl(tmp, {"-c", conf, "tags"}, &out), 2);
  EXPECT_NE(out.find("cannot reach the station at " + tmp.file("none")), std::string::npos) << out;
  EXPECT_EQ(ctl(tmp, {"-c", conf, "reboot"}, &out), 2);
  EXPECT_NE(out.find("usage:"), std::string::npos) << out;
  ASSERT_TRUE(ts_test::write_file(conf, "colour = red\n"));
  EXPECT_EQ(ctl(tmp, {"-c", conf, "status"}, &out), 2);
  EXPECT_NE(out.find("unknown key \"colour\""), std::string::npos) << out;
}

}  // namespace

namespace {

// A line that failed is counted once in each view: the page, its JSON and
// the metrics file, under the line's own name also when its device was
// missing at start (it was "other", a count no one could place).
TEST(StatusViews, ALineThatIsNotOpenIsCountedOnceInEveryView) {
  REQUIRE_RIG();
  StatusRig s;
  ASSERT_TRUE(s.start({{"uart_send", s.tmp.file("no-such-line")}})) << s.rig.why();
  ASSERT_TRUE(s.rig.station.wait_for("read_data_until_time:seclect error", 10s));
  std::string text;
  ASSERT_EQ(ctl(s.tmp, {"-s", s.socket_path, "status", "--json"}, &text), 0) << text;
  json_object *st = parse(text);
  ASSERT_NE(st, nullptr) << text;
  EXPECT_EQ(at(st, "link.lines.send.failures"), 1) << text;
  EXPECT_EQ(at(st, "link.lines.other.failures"), 0) << text;
  // Every line the views name, in their order: the send line once, each
  // other line 0; the page's line of failures says the same.
  json_object *link = nullptr;
  json_object *lines = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(st, "link", &link) &&
              json_object_object_get_ex(link, "lines", &lines))
      << text;
  std::string page_line = "line failures";
  const char *sep = " ";
  json_object_object_foreach(lines, name, counts) {
    const int64_t want = std::string(name) == "send" ? 1 : 0;
    EXPECT_EQ(at(counts, "failures"), want) << name;
    page_line += sep + std::string(name) + " " + std::to_string(want);
    sep = ", ";
  }
  json_object_put(st);
  ASSERT_EQ(ctl(s.tmp, {"-s", s.socket_path, "status"}, &text), 0) << text;
  EXPECT_NE(text.find(page_line + "\n"), std::string::npos) << page_line << "\n" << text;
  const std::string sample = "tagstation_serial_line_failures_total{line=\"send\"} 1\n";
  EXPECT_TRUE(ts_test::wait_until(
      [&] { return ts_test::read_file(s.metrics_path).find(sample) != std::string::npos; }, 10s))
      << ts_test::read_file(s.metrics_path);
}

}  // namespace

// With control_socket_group the socket is the owner's and that group's
// (mode 0660, the group set), so a program of that group (the technician's
// page) may ask it; a group that does not exist leaves no socket and says
// why.
TEST(StatusViews, ControlSocketGroup) {
  const struct group *mine = getgrgid(getgid());
  ASSERT_NE(mine, nullptr);
  const std::string name = mine->gr_name;
  struct row {
    const char *what;
    std::string group;
    bool listens;
  };
  const row rows[] = {{"our own group", name, true},
                      {"a group that does not exist", "no-such-group-tagstation", false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    StatusRig s;
    ASSERT_TRUE(s.start({{"control_socket_group", r.group}}));
    if (!r.listens) {
      ASSERT_TRUE(s.rig.station.wait_for("group " + r.group + " unknown", 10s));
      struct stat sb {};
      EXPECT_NE(stat(s.socket_path.c_str(), &sb), 0);
      continue;
    }
    ASSERT_TRUE(s.rig.station.wait_for("control socket " + s.socket_path + ": listening", 10s));
    struct stat sb {};
    ASSERT_EQ(stat(s.socket_path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0660u);
    EXPECT_EQ(sb.st_gid, getgid());
    std::string text;
    EXPECT_EQ(ctl(s.tmp, {"-s", s.socket_path, "status"}, &text), 0) << text;
  }
}
