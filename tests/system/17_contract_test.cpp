// The cloud contract, docs/asyncapi.yaml, against the real station: a cloud
// subscriber on iot/# (a persistent session, MQTT 5 with retain-as-published,
// so every message shows the QoS and retained flag it was published with)
// records everything that crosses the broker while the station runs every
// command example of the document, reports a light-off and a search batch,
// keeps a report through a broker outage and replays it, and reboots on
// "1005" or "1014". tests/contract/check_messages.py then checks each
// recorded message: a message on no channel of the document, with another
// QoS or retained flag, or matching none (or more than one) of its channel's
// messages fails the test. Each test also asserts which of the document's
// messages it saw, so a rig that silently stops producing one is caught.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "system/harness/tag_rig.h"

namespace {

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::TagRig;

const std::string kDoc = std::string(TAGSTATION_SOURCE_DIR) + "/docs/asyncapi.yaml";
const std::string kChecker =
    std::string(TAGSTATION_SOURCE_DIR) + "/tests/contract/check_messages.py";

struct Seen {
  std::string topic;
  int qos = -1;
  bool retain = false;
  int mid = 0;  // the broker's packet id toward the capture (0 at QoS 0)
  std::string payload;
};

std::string from_hex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string json_quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      (void)snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Everything published under iot/ as the broker passes it on. The session
// is persistent (-c, a fixed client id), so what the broker queues for it
// while it reconnects after an outage is delivered too: the replay of the
// uplink buffer goes out right after the station reconnects.
class Capture {
 public:
  bool start(int port, const std::string &dir) {
    path_ = dir + "/capture.out";
    std::vector<std::string> argv = {"/usr/bin/stdbuf",
                                     "-oL",
                                     "/usr/bin/mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-V",
                                     "mqttv5",
                                     "--retain-as-published",
                                     "-c",
                                     "-i",
                                     "contract-capture-" + std::to_string(getpid()),
                                     "-q",
                                     "2",
                                     "-t",
                                     "iot/#",
                                     "-d",
                                     "-F",
                                     "MSG\t%t\t%q\t%r\t%m\t%x"};
    if (!child_.start(argv, {}, path_))
      return false;
    return ts_test::wait_until([&] { return subacks() >= 1 || !child_.running(); }, 10s) &&
           subacks() >= 1;
  }
  int subacks() const {
    return ts_test::count_occurrences(ts_test::read_file(path_), "received SUBACK");
  }
  std::vector<Seen> messages() const {
    std::vector<Seen> out;
    std::istringstream in(ts_test::read_file(path_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MSG\t", 0) != 0)
        continue;
      std::istringstream f(line.substr(4));
      Seen s;
      std::string qos, retain, mid, hex;
      if (!std::getline(f, s.topic, '\t') || !std::getline(f, qos, '\t') ||
          !std::getline(f, retain, '\t') || !std::getline(f, mid, '\t'))
        continue;
      std::getline(f, hex);
      s.qos = static_cast<int>(std::strtol(qos.c_str(), nullptr, 10));
      s.mid = static_cast<int>(std::strtol(mid.c_str(), nullptr, 10));
      s.retain = retain == "1";
      s.payload = from_hex(hex);
      out.push_back(s);
    }
    return out;
  }
  // Index of the first message (from `from` on) on `topic` whose payload
  // holds `text`, or -1.
  int find(const std::string &topic, const std::string &text, size_t from = 0) const {
    auto all = messages();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].topic == topic && all[i].payload.find(text) != std::string::npos)
        return static_cast<int>(i);
    }
    return -1;
  }
  // Where in the capture the broker's PUBLISH of message i arrived (the
  // client's debug line, written on arrival), or npos. A QoS 2 message is
  // printed only after its PUBREL, so when QoS levels differ the printed
  // order is not the order in which the broker passed the messages on. The
  // last such line: packet ids start again after a broker restart.
  size_t arrival(int i) const {
    auto all = messages();
    if (i < 0 || static_cast<size_t>(i) >= all.size())
      return std::string::npos;
    const Seen &m = all[static_cast<size_t>(i)];
    return ts_test::read_file(path_).rfind("received PUBLISH (d0, q" + std::to_string(m.qos) +
                                           ", r" + (m.retain ? "1" : "0") + ", m" +
                                           std::to_string(m.mid) + ", '" + m.topic + "'");
  }
  bool wait(const std::string &topic, const std::string &text, std::chrono::milliseconds limit,
            size_t from = 0) const {
    return ts_test::wait_until([&] { return find(topic, text, from) >= 0; }, limit);
  }
  size_t size() const {
    return messages().size();
  }
  void stop() {
    child_.kill_now(9);
    (void)child_.wait_exit(5s, nullptr);
  }

 private:
  std::string path_;
  ts_test::Child child_;
};

// Runs the checker; returns its exit status and its output.
int run_checker(const std::vector<std::string> &args, std::string *out) {
  std::string cmd = "/usr/bin/python3 '" + kChecker + "' '" + kDoc + "'";
  for (const auto &a : args)
    cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command examples of the document: (message name, payload).
std::vector<std::pair<std::string, std::string>> command_examples() {
  std::string out;
  EXPECT_EQ(run_checker({"commands"}, &out), 0) << out;
  std::vector<std::pair<std::string, std::string>> list;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos)
      list.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return list;
}

std::string id_of(const std::string &payload) {
  const std::string key = "\"messageId\":\"";
  size_t at = payload.find(key);
  if (at == std::string::npos)
    return "";
  at += key.size();
  return payload.substr(at, payload.find('"', at) - at);
}

std::string has_id(const std::string &id) {
  return "\"messageId\": \"" + id + "\"";
}

// Writes the capture as the checker reads it, leaving out the commands
// whose payload holds `skip` (sent off the contract on purpose; the
// station's reply to them is checked), checks it, and returns the set of message names matched.
std::set<std::string> check_capture(const Capture &cap, const std::string &dir,
                                    const std::string &skip, const std::string &qos_arg = "") {
  const std::string file = dir + "/capture.jsonl";
  std::ofstream f(file);
  for (const auto &m : cap.messages()) {
    if (!skip.empty() && m.topic == ts_sys::kCommandTopic &&
        m.payload.find(skip) != std::string::npos)
      continue;
    f << "{\"topic\":" << json_quote(m.topic) << ",\"qos\":" << m.qos
      << ",\"retain\":" << (m.retain ? "true" : "false") << ",\"payload\":" << json_quote(m.payload)
      << "}\n";
  }
  f.close();
  // TAGSTATION_CONTRACT_KEEP=<folder>: keep the capture there, e.g. to take
  // the document's examples from a real run.
  if (const char *keep = getenv("TAGSTATION_CONTRACT_KEEP"); keep != nullptr && *keep != '\0')
    (void)ts_test::write_file(std::string(keep) + "/" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name() +
                                  ".jsonl",
                              ts_test::read_file(file));
  std::vector<std::string> args = {"capture", file};
  if (!qos_arg.empty())
    args.insert(args.end(), {"--qos", qos_arg});
  std::string out;
  int rc = run_checker(args, &out);
  EXPECT_EQ(rc, 0) << "messages the document does not describe:\n" << out;
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("match ", 0) == 0)
      names.insert(line.substr(6, line.find(' ', 6) - 6));
  }
  return names;
}

const std::string kAvailability = "iot/10045/TS0001/availability";
const std::string kBoardLog = "../board/board.log";

std::map<std::string, std::string> contract_settings() {
  return {{"uplink_buffer", "1000"}, {"mqtt_availability", "on"}};
}

// Starts the rig with a broker that keeps sessions across a restart and
// the capture subscribed before the station starts.
bool start_rig(TagRig &rig, Capture &cap, ts_test::TempDir &tmp,
               std::map<std::string, std::string> settings) {
  rig.broker_options.extra_conf = "persistence true\npersistence_location " + tmp.path() + "/\n";
  bool cap_ok = false;
  bool ok = rig.start(settings, {"--unit-ms", "50"}, [&](ts_sys::RigStation &) {
    cap_ok = cap.start(rig.broker_port(), tmp.path());
  });
  return ok && cap_ok;
}

TEST(Contract, EveryMessageOfARunIsDescribedByTheDocument) {
  REQUIRE_RIG();
  ts_test::TempDir tmp;
  TagRig rig;
  Capture cap;
  ASSERT_TRUE(start_rig(rig, cap, tmp, contract_settings())) << rig.why();
  ASSERT_TRUE(cap.wait(kAvailability, "online", 10s));
  ASSERT_TRUE(cap.wait(ts_sys::kReportTopic, "\"9008\"", 10s));

  // Every command example but the two that end the station (below, and in
  // the firmware test).
  auto examples = command_examples();
  ASSERT_GE(examples.size(), 10u);
  std::string reboot_example;
  for (const auto &[name, payload] : examples) {
    const std::string id = id_of(payload);
    ASSERT_FALSE(id.empty()) << payload;
    if (name == "cmd1005") {
      reboot_example = payload;
      continue;
    }
    if (name == "cmd1014")
      continue;
    ASSERT_TRUE(rig.publish(payload)) << payload;
    if (name == "cmd5003") {
      EXPECT_TRUE(cap.wait(ts_sys::kReportTopic, has_id(id), 10s)) << id;
    } else if (name == "cmd5005") {
      // A tag heard in the window, and a command refused while it is open.
      ASSERT_TRUE(rig.station.wait_for("searchTimeOld:", 5s));
      ASSERT_TRUE(rig.vradio.command("press 00A1B2C5"));
      ASSERT_TRUE(rig.publish(command("busy-1", "5003", "{}")));
      EXPECT_TRUE(cap.wait(ts_sys::kReplyTopic, "search busy", 10s));
      EXPECT_TRUE(cap.wait(ts_sys::kReportTopic, has_id(id), 20s)) << "search batch";
      EXPECT_TRUE(cap.wait(ts_sys::kReplyTopic, has_id(id), 10s)) << id;
    } else {
      EXPECT_TRUE(cap.wait(ts_sys::kReplyTopic, has_id(id), 10s)) << id;
    }
  }
  // The light-on example's tag went dark: a light-off report.
  EXPECT_TRUE(cap.wait(ts_sys::kReportTopic, "\"scene\": \"2\"", 10s));

  // Refusals the examples do not cover: a broadcast while disabled, and a
  // message_id over 127 bytes (answered with its first 127).
  ASSERT_TRUE(rig.publish(command("r-1001", "1001", "{}")));
  ASSERT_TRUE(rig.publish(command("r-3027", "3027", R"({"color":"1"})")));
  ASSERT_TRUE(rig.publish(command("r-1002", "1002", "{}")));
  EXPECT_TRUE(cap.wait(ts_sys::kReplyTopic, "\"light disabled\"", 10s));
  const std::string long_id = "too-long-" + std::string(131, 'x');
  ASSERT_TRUE(rig.publish(command(long_id, "1002", "{}")));
  EXPECT_TRUE(cap.wait(ts_sys::kReplyTopic, "messageId too long", 10s));
  EXPECT_TRUE(cap.wait(ts_sys::kReplyTopic, has_id("r-1002"), 10s));

  // A broker outage: a light-off made while the link is down is kept and
  // replayed after the reconnect; the persistent session receives it.
  const int failures = rig.station.count("mqtt net failure_times");
  const int reports = rig.station.count("mqtt_server_light_status_report");
  ASSERT_EQ(kill(rig.broker().pid(), SIGTERM), 0);
  ASSERT_TRUE(ts_test::wait_until([&] { return !rig.broker().running(); }, 10s));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig.station.count("mqtt net failure_times") > failures; }, 10s));
  ASSERT_TRUE(rig.vradio.command("report 00A1B2C4 82 2901"));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig.station.count("mqtt_server_light_status_report") > reports; }, 10s));
  const size_t before = cap.size();
  ASSERT_TRUE(rig.broker().restart()) << rig.broker().log();
  ASSERT_TRUE(cap.wait(ts_sys::kReportTopic, "\"battery\": \"2901\"", 30s, before))
      << "the kept light-off report was not replayed";
  ASSERT_TRUE(cap.wait(ts_sys::kReportTopic, "\"9008\"", 20s, before));
  EXPECT_LT(cap.find(ts_sys::kReportTopic, "\"battery\": \"2901\"", before),
            cap.find(ts_sys::kReportTopic, "\"9008\"", before))
      << "kept messages go out before the connection's station report";

  // "1005": the reply, then "offline", then the reboot.
  const size_t before_reboot = cap.size();
  ASSERT_FALSE(reboot_example.empty());
  ASSERT_TRUE(rig.publish(reboot_example));
  const std::string reboot_id = id_of(reboot_example);
  ASSERT_TRUE(cap.wait(ts_sys::kReplyTopic, has_id(reboot_id), 10s, before_reboot));
  ASSERT_TRUE(cap.wait(kAvailability, "offline", 10s, before_reboot));
  const size_t reply_at =
      cap.arrival(cap.find(ts_sys::kReplyTopic, has_id(reboot_id), before_reboot));
  const size_t offline_at = cap.arrival(cap.find(kAvailability, "offline", before_reboot));
  ASSERT_NE(reply_at, std::string::npos);
  ASSERT_NE(offline_at, std::string::npos);
  EXPECT_LT(reply_at, offline_at) << "the broker passed \"offline\" on before the reply";
  ASSERT_TRUE(ts_test::wait_until([&] { return !rig.station.running(); }, 10s));
  EXPECT_NE(ts_test::read_file(rig.station.work_file(kBoardLog)).find("reboot"), std::string::npos);
  EXPECT_EQ(rig.station.count("reply not confirmed by the broker in time"), 0);

  cap.stop();
  auto names = check_capture(cap, tmp.path(), "too-long-xxxx");
  for (const char *want :
       {"cmd1001", "cmd1002", "cmd1005", "cmd3015", "cmd3022", "cmd3023", "cmd3027", "cmd5003",
        "cmd5005", "replyOk", "replyRefused", "report9007Search", "report9007LightOff",
        "report9008", "availabilityOnline", "availabilityOffline"}) {
    EXPECT_TRUE(names.count(want) == 1) << want << " was not seen";
  }
}

// "1014": the reply is confirmed before the download, and the station
// reboots after it (the package does not download here) with "offline".
TEST(Contract, FirmwareCommandIsAnsweredBeforeItsReboot) {
  REQUIRE_RIG();
  ts_test::TempDir tmp;
  TagRig rig;
  Capture cap;
  ASSERT_TRUE(start_rig(rig, cap, tmp, contract_settings())) << rig.why();
  ASSERT_TRUE(cap.wait(kAvailability, "online", 10s));
  std::string example;
  for (const auto &[name, payload] : command_examples()) {
    if (name == "cmd1014")
      example = payload;
  }
  ASSERT_FALSE(example.empty());
  ASSERT_TRUE(rig.publish(example));
  const std::string id = id_of(example);
  ASSERT_TRUE(cap.wait(ts_sys::kReplyTopic, has_id(id), 10s));
  ASSERT_TRUE(rig.station.wait_for("package download failed", 10s)) << rig.station.output();
  ASSERT_TRUE(cap.wait(kAvailability, "offline", 30s));
  const size_t reply_at = cap.arrival(cap.find(ts_sys::kReplyTopic, has_id(id)));
  const size_t offline_at = cap.arrival(cap.find(kAvailability, "offline"));
  ASSERT_NE(reply_at, std::string::npos);
  ASSERT_NE(offline_at, std::string::npos);
  EXPECT_LT(reply_at, offline_at) << "the broker passed \"offline\" on before the reply";
  ASSERT_TRUE(ts_test::wait_until([&] { return !rig.station.running(); }, 10s));
  EXPECT_NE(ts_test::read_file(rig.station.work_file(kBoardLog)).find("reboot"), std::string::npos);
  EXPECT_EQ(rig.station.count("reply not confirmed by the broker in time"), 0);
  cap.stop();
  auto names = check_capture(cap, tmp.path(), "");
  for (const char *want :
       {"cmd1014", "replyOk", "report9008", "availabilityOnline", "availabilityOffline"}) {
    EXPECT_TRUE(names.count(want) == 1) << want << " was not seen";
  }
}

// With mqtt_qos = 1 the command subscription, replies and reports are QoS 1.
TEST(Contract, QosOneStationPublishesAtQosOne) {
  REQUIRE_RIG();
  ts_test::TempDir tmp;
  TagRig rig;
  Capture cap;
  auto settings = contract_settings();
  settings["mqtt_qos"] = "1";
  ASSERT_TRUE(start_rig(rig, cap, tmp, settings)) << rig.why();
  ASSERT_TRUE(cap.wait(ts_sys::kReportTopic, "\"9008\"", 10s));
  ASSERT_TRUE(rig.publish(command("q1-1002", "1002", "{}")));
  ASSERT_TRUE(cap.wait(ts_sys::kReplyTopic, has_id("q1-1002"), 10s));
  ASSERT_TRUE(rig.vradio.command("report 00A1B2C3 82 2950"));
  ASSERT_TRUE(cap.wait(ts_sys::kReportTopic, "\"scene\": \"2\"", 10s));
  cap.stop();
  // The cloud's own commands went out at QoS 2: only the station's
  // messages are checked here.
  const std::string file = tmp.path() + "/capture-station.jsonl";
  std::ofstream f(file);
  int n = 0;
  for (const auto &m : cap.messages()) {
    if (m.topic == ts_sys::kCommandTopic)
      continue;
    ++n;
    f << "{\"topic\":" << json_quote(m.topic) << ",\"qos\":" << m.qos
      << ",\"retain\":" << (m.retain ? "true" : "false") << ",\"payload\":" << json_quote(m.payload)
      << "}\n";
  }
  f.close();
  ASSERT_GE(n, 3);
  std::string out;
  EXPECT_EQ(run_checker({"capture", file, "--qos", "1"}, &out), 0) << out;
}

}  // namespace
