// The station binary set up for cloud tests. See cloud_station.h.
#include "system/harness/cloud_station.h"

#include <dirent.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/md5.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/rig_description.h"

namespace ts_test {

// Lays out a folder for the station binary, runs the binary in it and reads back what it wrote.
// start() layers the settings, first the rig description, then the config fields, then the extra
// lines, and puts all files on disk before it launches the child. The readers go to the files on
// each call, so they also work after stop(). StoredPasswordRig joins a broker and a station in one
// folder, and the free functions at the end work out the sign-in secrets and search text for them.
CloudStation::CloudStation(const std::string &dir) : dir_(dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/work", ec);
  std::filesystem::create_directories(dir_ + "/sim", ec);
}

CloudStation::~CloudStation() {
  stop();
}

// A false return before the launch leaves child_ empty, and process() dereferences child_, so
// callers must check the result first.
bool CloudStation::start(const CloudStationConfig &c) {
  stop();
  std::map<std::string, std::string> settings;
  std::string why;
  // Values for the {NAME} places in the rig description. A name used there but absent here makes
  // start() fail with a message. Rows of kind "line" end up under dir_/no-lines.
  const rig_values places = {
      {"workdir", workdir()},        {"board_dir", dir_ + "/sim"},
      {"lines", dir_ + "/no-lines"}, {"probe", "127.0.0.1"},
      {"mqtt_host", c.mqtt_host},    {"mqtt_port", std::to_string(c.mqtt_port)}};
  if (!rig_station_settings(places, &settings, &why)) {
    fprintf(stderr, "cloud station: %s\n", why.c_str());
    return false;
  }
  // Assigned after the rig's settings, so these win over rows with the same key. Unlike blank rig
  // values, an empty one here is still written, as "key = ".
  settings["product_id"] = c.product_id;
  settings["app_key"] = c.app_key;
  settings["app_secret"] = c.app_secret;
  settings["old_password"] = c.old_password;
  if (!c.device_service_url.empty())
    settings["device_service_url"] = c.device_service_url;
  std::ostringstream conf;
  conf << rig_settings_text(settings);
  // Appended as it stands, so a key already in the map appears twice in the file.
  conf << c.extra_settings;
  if (!write_file(dir_ + "/station.conf", conf.str()))
    return false;
  if (!write_file(workdir() + "/savedDevSn", c.serial))
    return false;
  // With store_password off, a password file left in the working folder by an earlier run stays
  // there.
  if (c.store_password && !write_file(workdir() + "/mqttRawPassword", c.stored_password)) {
    return false;
  }
  std::map<std::string, std::string> env = {{"TAGSTATION_CONFIG", dir_ + "/station.conf"},
                                            {"TZ", far_from_midnight_tz()}};
  if (!c.ca_bundle.empty())
    env["CURL_CA_BUNDLE"] = c.ca_bundle;
  child_ = std::make_unique<Child>();
  return child_->start({TAGSTATION_BIN}, env, dir_ + "/station.out", workdir());
}

void CloudStation::stop() {
  if (!child_)
    return;
  child_->kill_now(9);
  (void)child_->wait_exit(std::chrono::seconds(5), nullptr);
  child_.reset();
}

std::string CloudStation::output() const {
  return read_file(dir_ + "/station.out");
}

// Directory order is unspecified, so text from different log files may come in any order. If the
// folder cannot be opened, the result is empty.
std::string CloudStation::logs() const {
  std::string all;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(workdir(), ec)) {
    if (e.path().filename().string().rfind("Log.", 0) == 0)
      all += read_file(e.path());
  }
  return all;
}

std::string CloudStation::board_log() const {
  return read_file(dir_ + "/sim/board.log");
}

// Counts over the whole output file, so after a restart `count` has to include matches from
// earlier runs.
bool CloudStation::wait_output(const std::string &text, int count,
                               std::chrono::milliseconds limit) const {
  return wait_until([&] { return count_occurrences(output(), text) >= count; }, limit);
}

// Linux cuts thread names to 15 characters, so a longer `name` never matches.
int CloudStation::threads_named(const std::string &name) const {
  if (!child_ || child_->pid() <= 0)
    return 0;
  const std::string task = "/proc/" + std::to_string(child_->pid()) + "/task";
  int n = 0;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(task, ec)) {
    std::string comm = read_file(e.path().string() + "/comm");
    // The kernel ends comm with a newline, which would defeat the comparison below.
    if (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    if (comm == name)
      n++;
  }
  return n;
}

// The port is taken before the broker runs, so the station can be started while the broker is
// still absent.
StoredPasswordRig::StoredPasswordRig(const std::string &raw_password) : raw(raw_password) {
  config.mqtt_port = broker.port();
  config.store_password = true;
  config.stored_password = raw;
}

bool StoredPasswordRig::start_broker(const std::string &expected_raw) {
  return broker.start(signin_options(config.serial, expected_raw));
}

// Reads the text once, so the derived passwords come from the same client identifiers that are in
// the text searched.
std::string StoredPasswordRig::secrets_found() const {
  const std::string all = station.everything();
  return secrets_in(all, signin_secrets(config, raw, all));
}

std::string far_from_midnight_tz() {
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  // POSIX TZ "UTC+N" is N hours behind UTC: local hour = utc hour - N = 12.
  int n = utc.tm_hour - 12;
  return n >= 0 ? "UTC+" + std::to_string(n) : "UTC-" + std::to_string(-n);
}

std::string secrets_in(const std::string &text,
                       const std::vector<std::pair<std::string, std::string>> &secrets) {
  std::string found;
  for (const auto &[name, value] : secrets) {
    if (value.empty() || text.find(value) == std::string::npos)
      continue;
    if (!found.empty())
      found += ",";
    found += name;
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> signin_secrets(const CloudStationConfig &c,
                                                                const std::string &raw,
                                                                const std::string &text) {
  std::vector<std::pair<std::string, std::string>> s = {
      {"raw password", raw}, {"app key", c.app_key}, {"app secret", c.app_secret}};
  // The digest covers these exact bytes, with the secret directly after the closing brace. One
  // changed space gives another digest, and the search would look for the wrong value.
  const std::string signing = "{ \"deviceId\": \"" + c.serial + "\", \"oldPassword\": \"" +
                              c.old_password + "\" }" + c.app_secret;
  char digest[256];
  if (get_base64_md5_from_string(digest, sizeof digest, signing.data(), signing.size()) == 0) {
    s.emplace_back("request digest", digest);
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find("clientId:");
    if (p == std::string::npos)
      continue;
    // Skips the 9 characters of "clientId:" and takes the rest of the line as the identifier.
    std::string id = line.substr(p + 9);
    char derived[32];
    // 28 is the base64 length of a 20-byte SHA-1 HMAC, seven groups of four; any other result adds
    // no entry.
    if (hmacsha1(raw.c_str(), id.c_str(), derived, sizeof derived) == 28) {
      s.emplace_back("derived password", derived);
    }
  }
  return s;
}

}  // namespace ts_test
