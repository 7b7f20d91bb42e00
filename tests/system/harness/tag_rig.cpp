/*
 * Joins a broker, the virtual radio, two cloud subscribers and a station process into one rig that
 * follows light commands from the cloud side to the radio and back. RigStation turns the common
 * settings plus a test's changes into a settings file and runs the binary with its output in a
 * file. TagRig::start() brings the parts up in the order they depend on each other; publish() then
 * sends commands, and the reply, report and frame readers work afresh at each call, so waiting is
 * done by polling them.
 */
#include "system/harness/tag_rig.h"

#include <json-c/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "base/ping.h"
#include "system/harness/rig_description.h"

namespace ts_sys {

namespace {

// Gives "" for a missing or null member, while a number or other non-string comes back as its JSON
// text, so callers that care about the type must check it themselves.
std::string member_text(json_object *o, const char *key) {
  json_object *m = nullptr;
  if (!json_object_object_get_ex(o, key, &m) || m == nullptr)
    return "";
  return json_object_get_string(m);
}

}  // namespace

std::string envelope(const std::string &id, const std::string &body) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "messageId", json_object_new_string(id.c_str()));
  json_object_object_add(o, "deviceId", json_object_new_string(kStationSn));
  json_object_object_add(o, "timestamp", json_object_new_int64(1700000000123LL));
  // Added as a string, not an object, so json-c escapes the quotes of the body: the station gets
  // JSON text inside JSON.
  json_object_object_add(o, "msg", json_object_new_string(body.c_str()));
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  // The object owns its members and the buffer behind the serialised text, so this one release
  // must come after the copy into text.
  json_object_put(o);
  return text;
}

std::string command(const std::string &id, const std::string &type, const std::string &data) {
  return envelope(id, "{\"msgType\":\"" + type + "\",\"data\":" + data + "}");
}

std::string light_on_data(const std::string &sn, const std::string &duration) {
  return R"({"lights":[{"sn":")" + sn + R"("}],"color":"1","lightDuration":")" + duration + "\"}";
}

bool rig_usable(std::string *why) {
  char reason[512] = {};
  if (ping_available(reason, sizeof reason) != 1) {
    *why = reason;
    return false;
  }
  if (ping("127.0.0.1") != 0) {
    *why = "no ICMP echo answer from 127.0.0.1 here";
    return false;
  }
  return true;
}

namespace {

// A POSIX TZ in which the local hour is about noon now. POSIX counts west
// of UTC as positive: "UTC-3" is three hours ahead.
std::string noon_tz() {
  time_t now = time(nullptr);
  struct tm utc {};
  (void)gmtime_r(&now, &utc);
  int ahead = 12 - utc.tm_hour;  // -11 .. 12
  return "UTC" + std::to_string(-ahead);
}

}  // namespace

RigStation::RigStation(const std::string &base) : dir_(base) {
  work_ = dir_.file("work");
  board_ = dir_.file("board");
  (void)mkdir(work_.c_str(), 0755);
  (void)mkdir(board_.c_str(), 0755);
  // The port stays empty until TagRig::start() knows the broker's; a row whose value comes out
  // empty is left out of the settings.
  places_ = {{"workdir", work_},     {"board_dir", board_},      {"lines", dir_.file("no-lines")},
             {"probe", "127.0.0.1"}, {"mqtt_host", "127.0.0.1"}, {"mqtt_port", ""}};
  env_ = {{"TZ", noon_tz()}};
  (void)ts_test::write_file(work_file("savedDevSn"), kStationSn);
  (void)ts_test::write_file(work_file("mqttRawPassword"), "test-raw-password");
}

bool RigStation::start() {
  std::map<std::string, std::string> settings;
  std::string why;
  if (!ts_test::rig_station_settings(places_, &settings, &why)) {
    fprintf(stderr, "rig station: %s\n", why.c_str());
    return false;
  }
  for (const auto &[k, v] : settings_)
    settings[k] = v;
  // Erased after the overrides are applied, so a key that is both set and dropped is missing from
  // the file.
  for (const auto &k : dropped_)
    settings.erase(k);
  if (!ts_test::write_file(dir_.file("station.conf"), ts_test::rig_settings_text(settings)))
    return false;
  // Words in wrap_ go in front of the binary, so a wrapping program can launch the station; when
  // it is empty the binary runs directly.
  std::vector<std::string> argv = wrap_;
  argv.emplace_back(TAGSTATION_BIN);
  std::map<std::string, std::string> env = env_;
  env["TAGSTATION_CONFIG"] = dir_.file("station.conf");
  return child_.start(argv, env, dir_.file("station.out"), work_);
}

bool RigStation::stop(int sig, std::chrono::milliseconds limit) {
  child_.kill_now(sig);
  return child_.wait_exit(limit, nullptr);
}

std::string RigStation::output() const {
  return ts_test::read_file(dir_.file("station.out"));
}

bool RigStation::wait_for(const std::string &text, std::chrono::milliseconds limit) const {
  return ts_test::wait_until([&] { return output().find(text) != std::string::npos; }, limit);
}

int RigStation::count(const std::string &text) const {
  return ts_test::count_occurrences(output(), text);
}

TagRig::TagRig() = default;

TagRig::~TagRig() {
  // Stopped here in the body, because the members, the broker among them, are destroyed only after
  // it.
  replies_.stop();
  reports_.stop();
}

bool TagRig::start(const std::map<std::string, std::string> &settings,
                   const std::vector<std::string> &vradio_args,
                   const std::function<void(RigStation &)> &prepare) {
  broker_ = std::make_unique<ts_test::Broker>(tmp_.file("broker"));
  if (!broker_->start(broker_options)) {
    why_ = "broker did not start: " + broker_->log();
    return false;
  }
  if (!vradio.start(vradio_args)) {
    why_ = "vradio did not start: " + ts_test::read_file(vradio.output_path());
    return false;
  }
  const int port = broker_->port();
  // Started before the station, so that its first messages are not missed.
  if (!replies_.start(port, kReplyTopic, tmp_.path(), false) ||
      !reports_.start(port, kReportTopic, tmp_.path(), false)) {
    why_ = "cloud subscribers did not start";
    return false;
  }
  station.place("mqtt_port", std::to_string(port));
  station.place("lines", vradio.dir());
  for (const auto &[k, v] : settings)
    station.set(k, v);
  // Runs after the settings are applied and before launch, so prepare can still override them or
  // change files in the working folder.
  if (prepare)
    prepare(station);
  if (!station.start()) {
    why_ = "station did not start";
    return false;
  }
  // A command published before the station has subscribed could be lost, so success is reported
  // only after the broker's log mentions the command topic.
  if (!broker_->wait_log(kCommandTopic, 1, 30s)) {
    why_ = "station did not subscribe; station output:\n" + station.output();
    return false;
  }
  return true;
}

bool TagRig::publish(const std::string &payload) {
  return ts_test::cloud_publish(broker_->port(), kCommandTopic, payload, 2, false);
}

std::vector<Reply> TagRig::replies() const {
  std::vector<Reply> out;
  for (const auto &m : replies_.messages()) {
    Reply r;
    r.raw = m.payload;
    json_object *o = json_tokener_parse(m.payload.c_str());
    // A payload that does not parse still yields an entry, with raw filled, so the list matches
    // the messages one to one.
    if (o != nullptr) {
      r.device_id = member_text(o, "deviceId");
      r.message_id = member_text(o, "messageId");
      r.msg = member_text(o, "msg");
      r.product_id = member_text(o, "productId");
      json_object *s = nullptr;
      // Only a JSON boolean true counts; the string "true" gives false.
      r.success = json_object_object_get_ex(o, "success", &s) &&
                  json_object_is_type(s, json_type_boolean) && json_object_get_boolean(s);
      json_object_put(o);
    }
    out.push_back(r);
  }
  return out;
}

bool TagRig::wait_reply(const std::string &id, Reply *out, std::chrono::milliseconds limit) const {
  bool found = ts_test::wait_until(
      [&] {
        for (const auto &r : replies()) {
          if (r.message_id == id) {
            if (out != nullptr)
              *out = r;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::vector<TagReport> TagRig::tag_reports() const {
  std::vector<TagReport> out;
  for (const auto &m : reports_.messages()) {
    json_object *o = json_tokener_parse(m.payload.c_str());
    if (o == nullptr)
      continue;
    json_object *msg = nullptr, *data = nullptr, *lights = nullptr;
    // Here msg is a nested object, while replies() reads it as text. Messages of another type or
    // without data are passed over.
    if (json_object_object_get_ex(o, "msg", &msg) && member_text(msg, "msgType") == "9007" &&
        json_object_object_get_ex(msg, "data", &data)) {
      TagReport r;
      r.raw = m.payload;
      r.message_id = member_text(o, "messageId");
      r.scene = member_text(data, "scene");
      if (json_object_object_get_ex(data, "lights", &lights) &&
          json_object_is_type(lights, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(lights); ++i) {
          json_object *e = json_object_array_get_idx(lights, i);
          json_object *sn = nullptr, *bat = nullptr;
          bool ok = json_object_object_get_ex(e, "sn", &sn) &&
                    json_object_object_get_ex(e, "battery", &bat);
          // One entry with a missing or non-string sn or battery turns strings false for the whole
          // report. The lights list cannot show this, since a number 87 is stored as "87" too.
          r.strings = r.strings && ok && json_object_is_type(sn, json_type_string) &&
                      json_object_is_type(bat, json_type_string);
          r.lights.emplace_back(member_text(e, "sn"), member_text(e, "battery"));
        }
      }
      out.push_back(r);
    }
    json_object_put(o);
  }
  return out;
}

bool TagRig::wait_tag_reports(size_t count, std::chrono::milliseconds limit) const {
  return ts_test::wait_until([&] { return tag_reports().size() >= count; }, limit);
}

std::vector<ts_test::VradioFrame> TagRig::heads(uint64_t after) const {
  std::vector<ts_test::VradioFrame> out;
  for (const auto &f : vradio.frames(after)) {
    if (f.dir == "rx" && f.line == "send" && f.kind == "head")
      out.push_back(f);
  }
  return out;
}

// Sends the commands one at a time, each after the "ok" reply to the one before, then checks the
// radio frames. Ids start at F0 on each call, so a second call on the same rig reuses them.
bool light_ons_carried_out(TagRig &rig, int count, std::string *why) {
  // Taken before the first publish, so frames from earlier traffic stay out of both counts below.
  const uint64_t before = rig.vradio.last_seq();
  for (int i = 0; i < count; ++i) {
    const std::string id = "F" + std::to_string(i);
    Reply r;
    if (!rig.publish(command(id, "3015", light_on_data("00A1B2C3", "1"))) ||
        !rig.wait_reply(id, &r, 10s) || r.msg != "ok") {
      *why = "no \"ok\" reply to " + id + (r.raw.empty() ? "" : ": " + r.raw);
      return false;
    }
  }
  const bool paid = ts_test::wait_until(
      [&] {
        int payloads = 0;
        for (const auto &f : rig.vradio.frames(before))
          payloads += f.dir == "rx" && f.kind == "payload" && f.status == "ok" ? 1 : 0;
        return payloads == count;
      },
      10s);
  const size_t heads = rig.heads(before).size();
  // The number of heads must match exactly: 6 heads for 5 commands fail even when the payloads
  // arrived.
  if (!paid || heads != static_cast<size_t>(count)) {
    *why = std::to_string(heads) + " heads" + (paid ? "" : ", payloads missing") + " for " +
           std::to_string(count) + " commands";
    return false;
  }
  return true;
}

}  // namespace ts_sys
