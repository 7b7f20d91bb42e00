// Test broker fixture. See broker_fixture.h.
#include "system/harness/broker_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace ts_test {

namespace {

bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string user_name() {
  passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

BrokerOptions signin_options(const std::string &serial, const std::string &raw) {
  BrokerOptions o;
  o.auth = true;
  o.devices[serial] = raw;
  return o;
}

int count_occurrences(const std::string &hay, const std::string &needle) {
  if (needle.empty())
    return 0;
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size())) {
    n++;
  }
  return n;
}

Broker::Broker(const std::string &dir) : dir_(dir), port_(free_port()) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
}

Broker::~Broker() {
  stop();
}

bool Broker::start(const BrokerOptions &options) {
  options_ = options;
  if (port_ < 0)
    port_ = free_port();
  std::ostringstream conf;
  conf << "per_listener_settings false\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       << "user " << user_name() << "\n"
       << "log_dest file " << dir_ << "/mosquitto.log\n"
       << "log_type all\n"
       << "connection_messages true\n"
       << "log_timestamp true\n";
  if (options.auth) {
    conf << "allow_anonymous false\n"
         << "plugin " << TAGSTATION_BINARY_DIR << "/tools/mosq_auth/libmosq_auth.so\n"
         << "plugin_opt_record " << dir_ << "/auth.record\n"
         << "plugin_opt_cloud " << kCloudPassword << "\n";
    if (!options.refuse_subscribe_file.empty())
      conf << "plugin_opt_refuse_subscribe " << options.refuse_subscribe_file << "\n";
    for (const auto &[serial, raw] : options.devices) {
      conf << "plugin_opt_device_" << serial << " " << raw << "\n";
    }
  } else {
    conf << "allow_anonymous true\n";
  }
  conf << options.extra_conf;
  const std::string conf_path = dir_ + "/mosquitto.conf";
  if (!write_file(conf_path, conf.str()))
    return false;
  child_ = std::make_unique<Child>();
  if (!child_->start({"/usr/sbin/mosquitto", "-c", conf_path}, {}, dir_ + "/mosquitto.out")) {
    return false;
  }
  const int port = port_;
  Child *c = child_.get();
  return wait_until([&] { return !c->running() ? true : port_accepts(port); },
                    std::chrono::seconds(10)) &&
         c->running();
}

void Broker::stop() {
  if (!child_)
    return;
  child_->kill_now(9);
  (void)child_->wait_exit(std::chrono::seconds(5), nullptr);
  child_.reset();
}

bool Broker::restart() {
  stop();
  // The port was just released; mosquitto binds with SO_REUSEADDR.
  for (int i = 0; i < 20; i++) {
    if (start(options_))
      return true;
    stop();
    usleep(100000);
  }
  return false;
}

bool Broker::running() {
  return child_ && child_->running();
}

std::string Broker::log() const {
  return read_file(dir_ + "/mosquitto.log");
}

std::vector<std::string> Broker::auth_records() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ + "/auth.record"));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool Broker::wait_log(const std::string &text, int count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return count_occurrences(log(), text) >= count; }, limit);
}

}  // namespace ts_test
