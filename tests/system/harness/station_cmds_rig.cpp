// Station-command test rig. See station_cmds_rig.h.
#include "system/harness/station_cmds_rig.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "system/harness/rig_description.h"

namespace ts_test {

// Shifts the zone by whole hours so that the current UTC hour reads as 12. POSIX TZ counts west of
// UTC as positive, so a late UTC hour needs a plus: at 15:20 UTC n is 3 and "UTC+3" reads 12:20;
// at 04:20 UTC n is -8 and "UTC-8" also reads 12:20.
std::string rig_noon_tz() {
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  int n = utc.tm_hour - 12;
  return n >= 0 ? "UTC+" + std::to_string(n) : "UTC-" + std::to_string(-n);
}

// A plain text search, not a JSON parse: the key must be written with one blank after the colon,
// its first occurrence wins, and a string value holding a comma or closing brace is cut there.
std::string reply_field(const std::string &reply, const std::string &key) {
  size_t at = reply.find("\"" + key + "\": ");
  if (at == std::string::npos)
    return "?";
  at += key.size() + 4;
  size_t end = reply.find_first_of(",}", at);
  std::string v = reply.substr(at, end - at);
  while (!v.empty() && v.back() == ' ')
    v.pop_back();
  if (v.size() >= 2 && v.front() == '"')
    v = v.substr(1, v.size() - 2);
  return v;
}

CmdRig::CmdRig() {
  (void)mkdir(tmp.file("work").c_str(), 0755);
  (void)mkdir(tmp.file("sim").c_str(), 0755);
}

CmdRig::~CmdRig() {
  stop_station();
}

bool CmdRig::start(bool with_radio) {
  // broker_options is handed to the broker in this block only, while command() reads auth from it
  // at each publish, so auth must not change once the broker is up.
  if (!cloud_started_) {
    if (!broker.start(broker_options))
      return false;
    const bool auth = broker_options.auth;
    if (!replies_.start(broker.port(), kRigReplyTopic, tmp.file("broker"), auth))
      return false;
    if (!reports_.start(broker.port(), kRigReportTopic, tmp.file("broker"), auth))
      return false;
    cloud_started_ = true;
  }
  // A radio that already runs is kept, and a later start without it does not stop it; the station
  // is then just pointed at lines that do not exist.
  if (with_radio && !radio.running() && !radio.start())
    return false;
  // The common rows; without the module, serial lines that do not exist.
  std::map<std::string, std::string> conf;
  std::string why;
  if (!rig_station_settings({{"workdir", tmp.file("work")},
                             {"board_dir", tmp.file("sim")},
                             {"lines", with_radio ? radio.dir() : tmp.file("no-lines")},
                             {"probe", "127.0.0.1"},
                             {"mqtt_host", "127.0.0.1"},
                             {"mqtt_port", std::to_string(broker.port())}},
                            &conf, &why)) {
    fprintf(stderr, "command rig: %s\n", why.c_str());
    return false;
  }
  conf["app_key"] = "AK-test";
  conf["app_secret"] = "AS-test";
  conf["old_password"] = "24680";
  // Copied after the defaults so that a test's own value replaces them.
  for (const auto &[k, v] : settings)
    conf[k] = v;
  if (!write_file(tmp.file("station.conf"), rig_settings_text(conf)))
    return false;
  // Clearing provision does not delete a savedDevSn left by an earlier start, since the working
  // folder is kept.
  if (provision && !write_file(work("savedDevSn"), kRigSerial))
    return false;
  // Written only when missing, so a password already stored there by a test or an earlier run
  // survives a restart.
  if (!file_exists(work("mqttRawPassword")) && !write_file(work("mqttRawPassword"), "rig-raw"))
    return false;
  std::map<std::string, std::string> e = {{"TAGSTATION_CONFIG", tmp.file("station.conf")},
                                          {"TZ", rig_noon_tz()}};
  for (const auto &[k, v] : env)
    e[k] = v;
  station_ = std::make_unique<Child>();
  if (!station_->start({TAGSTATION_BIN}, e, tmp.file("station.out"), tmp.file("work"))) {
    return false;
  }
  if (!provision)
    return true;
  // One broker serves all station runs, so the second provisioned start asks for the second
  // mention of the topic in its log; asking for one would be met by the first run's.
  ++subscriptions_;
  return broker.wait_log(std::string(" ") + kRigCommandTopic, subscriptions_,
                         std::chrono::seconds(30));
}

void CmdRig::stop_station() {
  if (!station_)
    return;
  station_->kill_now(9);
  (void)station_->wait_exit(std::chrono::seconds(5), nullptr);
  station_.reset();
}

static std::string command_payload(const std::string &msg_type, const std::string &data,
                                   const std::string &id) {
  std::string body = "{\"msgType\":\"" + msg_type + "\",\"data\":" + data + "}";
  std::string escaped;
  // msg carries the body as a JSON string, so its quotes and backslashes are escaped:
  // {"msgType":"1001"} travels as {\"msgType\":\"1001\"}. Other characters pass unchanged, so data
  // must not hold raw line breaks or other control characters.
  for (char c : body) {
    if (c == '"' || c == '\\')
      escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::string payload = "{\"messageId\":\"" + id + "\",\"deviceId\":\"" + kRigSerial +
                        "\",\"timestamp\":1,\"msg\":\"" + escaped + "\"}";
  return payload;
}

bool CmdRig::command(const std::string &msg_type, const std::string &data, const std::string &id) {
  return cloud_publish(broker.port(), kRigCommandTopic, command_payload(msg_type, data, id),
                       command_qos, broker_options.auth);
}

bool CmdRig::command_retained(const std::string &msg_type, const std::string &data,
                              const std::string &id) {
  return cloud_publish_retained(broker.port(), kRigCommandTopic,
                                command_payload(msg_type, data, id), command_qos,
                                broker_options.auth);
}

static bool wait_id(const CloudSubscriber &sub, const std::string &id,
                    std::chrono::milliseconds limit, std::string *payload) {
  // The search needs the blank after the colon. The first message with this id is taken, so each
  // command in a test needs an id of its own.
  const std::string key = "\"messageId\": \"" + id + "\"";
  return wait_until(
      [&] {
        for (const auto &m : sub.messages()) {
          if (m.payload.find(key) != std::string::npos) {
            if (payload != nullptr)
              *payload = m.payload;
            return true;
          }
        }
        return false;
      },
      limit);
}

bool CmdRig::wait_reply(const std::string &id, std::chrono::milliseconds limit,
                        std::string *payload) {
  return wait_id(replies_, id, limit, payload);
}

bool CmdRig::wait_report(const std::string &id, std::chrono::milliseconds limit,
                         std::string *payload) {
  return wait_id(reports_, id, limit, payload);
}

bool CmdRig::wait_exit(std::chrono::milliseconds limit, int *status) {
  if (!station_)
    return false;
  return station_->wait_exit(limit, status);
}

std::string CmdRig::output() const {
  return read_file(tmp.file("station.out"));
}

std::string CmdRig::board_log() const {
  return read_file(tmp.file("sim/board.log"));
}

bool CmdRig::wait_output(const std::string &text, std::chrono::milliseconds limit) const {
  return wait_until([&] { return output().find(text) != std::string::npos; }, limit);
}

}  // namespace ts_test
