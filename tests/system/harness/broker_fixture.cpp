// Test broker fixture. See broker_fixture.h.
#include "system/harness/broker_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "system/harness/rig_description.h"
#include "system/harness/station_harness.h"

namespace ts_test {

namespace {

// Tries one real TCP connection to the port on loopback and closes it at once. A refused connect
// and a socket that can't be made both give false, so a caller polls it until the listener is
// there. The broker sees each successful probe as a client that connected and left.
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

// Looks up the effective user, falling back to root when the id has no passwd entry. mosquitto
// started as root switches to its configured user, so naming the current one keeps the test's
// folder writable for it.
std::string user_name() {
  passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Runs a command to its end with its output in `out`. A failed start, a run longer than 30 s and a
// non-zero exit status all give false.
bool run_tool(const std::vector<std::string> &argv, const std::string &out,
              const std::map<std::string, std::string> &env = {}) {
  Child c;
  if (!c.start(argv, env, out))
    return false;
  int status = -1;
  return c.wait_exit(std::chrono::seconds(30), &status) && status == 0;
}

}  // namespace

// A CA takes one openssl run, which makes key and self-signed certificate together. Any other
// certificate takes two: a request with a new key, then the signing with the CA's key, so the
// files of `ca` must already be in dir. The key's mode is narrowed only after the openssl runs
// have succeeded.
bool make_test_cert(const std::string &dir, const std::string &name, const std::string &ca,
                    const std::string &cn, const std::string &san, const std::string &eku,
                    const std::string &days, const std::string &faketime) {
  const std::string out = dir + "/openssl.out";
  const std::string key = dir + "/" + name + ".key";
  const std::string pem = dir + "/" + name + ".pem";
  // -nodes leaves the key without a passphrase, so nothing that loads it has to prompt.
  const std::vector<std::string> ec = {
      "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
  std::vector<std::string> argv = {"/usr/bin/openssl", "req"};
  if (ca.empty()) {
    argv.push_back("-x509");
    argv.insert(argv.end(), ec.begin(), ec.end());
    argv.insert(argv.end(), {"-out", pem, "-days", days, "-subj", "/CN=" + cn});
    return run_tool(argv, out) && chmod(key.c_str(), 0600) == 0;
  }
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  // The extensions go in through a file at signing, because `openssl x509 -req` does not by itself
  // take them over from the request.
  if (!write_file(ext, "subjectAltName=" + san +
                           "\nbasicConstraints=CA:FALSE\n"
                           "keyUsage=digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=" +
                           eku + "\n")) {
    return false;
  }
  argv.insert(argv.end(), ec.begin(), ec.end());
  argv.insert(argv.end(), {"-out", csr, "-subj", "/CN=" + cn});
  const std::vector<std::string> sign = {"/usr/bin/openssl",
                                         "x509",
                                         "-req",
                                         "-in",
                                         csr,
                                         "-CA",
                                         dir + "/" + ca + ".pem",
                                         "-CAkey",
                                         dir + "/" + ca + ".key",
                                         "-CAcreateserial",
                                         "-out",
                                         pem,
                                         "-days",
                                         days,
                                         "-extfile",
                                         ext};
  // A certificate signed at another time: libfaketime preloaded into the
  // signing openssl alone. Not the faketime wrapper, whose semaphore, named
  // by its process id, collides with one a killed wrapper left behind
  // ("sem_open: File exists") when tests run side by side.
  std::map<std::string, std::string> env;
  if (!faketime.empty()) {
    // Without the library the call fails, rather than signing at the present time and handing out
    // a certificate with the wrong validity.
    const std::string lib = ts_sys::Station::libfaketime();
    if (lib.empty())
      return false;
    env = {{"LD_PRELOAD", lib}, {"FAKETIME", faketime}, {"FAKETIME_NO_CACHE", "1"}};
  }
  return run_tool(argv, out) && run_tool(sign, out, env) && chmod(key.c_str(), 0600) == 0;
}

bool TestPki::make() {
  // client.pem is the last certificate made below, so when it exists the ones before it were made
  // too and the whole set is reused.
  if (file_exists(file("client.pem")))
    return true;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string local = "DNS:localhost,IP:127.0.0.1";
  // Each CA comes before the certificates it signs, and the chain stops at the first failure. For
  // "expired", signing 400 days back with 30 days of validity puts its end about 370 days in the
  // past.
  return make_test_cert(dir, "ca", "", "tagstation broker test CA", "", "") &&
         make_test_cert(dir, "server", "ca", "localhost", local, "serverAuth") &&
         make_test_cert(dir, "otherca", "", "another test CA", "", "") &&
         make_test_cert(dir, "foreign", "otherca", "localhost", local, "serverAuth") &&
         make_test_cert(dir, "otherhost", "ca", "broker.invalid", "DNS:broker.invalid",
                        "serverAuth") &&
         make_test_cert(dir, "expired", "ca", "localhost", local, "serverAuth", "30", "-400d") &&
         make_test_cert(dir, "otherclient", "otherca", "SN0001", "DNS:SN0001", "clientAuth") &&
         make_test_cert(dir, "client", "ca", "SN0001", "DNS:SN0001", "clientAuth");
}

// All other options keep their defaults, so this broker has the plain listener only.
BrokerOptions signin_options(const std::string &serial, const std::string &raw) {
  BrokerOptions o;
  o.auth = true;
  o.devices[serial] = raw;
  return o;
}

Broker::Broker(const std::string &dir) : dir_(dir), port_(free_port()), tls_port_(free_port()) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
}

Broker::~Broker() {
  stop();
}

// Writes the configuration, starts mosquitto on it and waits for the listeners. The order of the
// lines matters: mosquitto applies listener settings to the `listener` line last seen above them.
bool Broker::start(const BrokerOptions &options) {
  // Kept for restart(), which starts the broker again with the same options.
  options_ = options;
  if (port_ < 0)
    port_ = free_port();
  std::string common, why;
  if (!rig_broker_lines({{"user", user_name()}, {"broker_log", dir_ + "/mosquitto.log"}}, &common,
                        &why)) {
    fprintf(stderr, "broker fixture: %s\n", why.c_str());
    return false;
  }
  // One set of options for every listener: the sign-in plugin checks them all.
  std::ostringstream conf;
  conf << "per_listener_settings false\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << common;
  if (options.tcp_nodelay)
    conf << "set_tcp_nodelay true\n";
  if (options.max_qos != 2)
    conf << "max_qos " << options.max_qos << "\n";
  if (options.auth) {
    conf << "allow_anonymous false\n"
         << "plugin " << TAGSTATION_BINARY_DIR << "/tools/mosq_auth/libmosq_auth.so\n"
         << "plugin_opt_record " << dir_ << "/auth.record\n"
         << "plugin_opt_cloud " << kCloudPassword << "\n";
    if (!options.refuse_subscribe_file.empty())
      conf << "plugin_opt_refuse_subscribe " << options.refuse_subscribe_file << "\n";
    // The serial becomes part of the option's name: SN0001 with the raw password rawpw gives
    // "plugin_opt_device_SN0001 rawpw".
    for (const auto &[serial, raw] : options.devices) {
      conf << "plugin_opt_device_" << serial << " " << raw << "\n";
    }
  } else {
    conf << "allow_anonymous true\n";
  }
  conf << options.extra_conf;
  if (!options.tls_cert.empty()) {
    if (tls_port_ < 0)
      tls_port_ = free_port();
    conf << "listener " << tls_port_ << " 127.0.0.1\n"
         << "certfile " << options.tls_cert << "\n"
         << "keyfile " << options.tls_key << "\n";
    if (!options.tls_client_ca.empty())
      conf << "cafile " << options.tls_client_ca << "\n";
    if (options.require_certificate)
      conf << "require_certificate true\n";
  }
  // The same port number can be opened twice because the addresses differ. Coming after the TLS
  // block, this line begins a listener of its own, and the certificate lines stay with the TLS
  // one.
  if (!options.also_listen_on.empty())
    conf << "listener " << port_ << " " << options.also_listen_on << "\n";
  const std::string conf_path = dir_ + "/mosquitto.conf";
  if (!write_file(conf_path, conf.str()))
    return false;
  child_ = std::make_unique<Child>();
  if (!child_->start({"/usr/sbin/mosquitto", "-c", conf_path}, {}, dir_ + "/mosquitto.out")) {
    return false;
  }
  const int port = port_;
  const int tls_port = options.tls_cert.empty() ? -1 : tls_port_;
  Child *c = child_.get();
  // One accepted probe per listener (tests count the broker's connections).
  bool plain_up = false;
  // Without a TLS listener this starts out true, so the wait depends on the plain port alone.
  bool tls_up = tls_port < 0;
  return wait_until(
             [&] {
               // A broker that has exited, for example over a bad configuration line, ends the
               // wait at once instead of using up the 10 s. The running() check after the wait
               // then turns that into false.
               if (!c->running())
                 return true;
               // The flag is tested first, so a port that has accepted is not probed again: if the
               // plain port answers in the first round and TLS in the third, the plain one still
               // gets a single connection.
               plain_up = plain_up || port_accepts(port);
               tls_up = tls_up || port_accepts(tls_port);
               return plain_up && tls_up;
             },
             std::chrono::seconds(10)) &&
         c->running();
}

// Does nothing when no broker was started or it is already stopped, so the destructor can call it
// after an explicit stop(). The exit is awaited, for up to 5 s, before the Child is dropped, so
// that a following start() finds the ports released.
void Broker::stop() {
  if (!child_)
    return;
  child_->kill_now(9);
  (void)child_->wait_exit(std::chrono::seconds(5), nullptr);
  child_.reset();
}

// Makes up to 20 attempts with 100 ms between them. The stop() after a failed attempt clears its
// child before the next one.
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

pid_t Broker::pid() const {
  return child_ ? child_->pid() : -1;
}

std::string Broker::log() const {
  return read_file(dir_ + "/mosquitto.log");
}

// Reads the record afresh on each call, one entry per line; the newline at the end adds no empty
// entry.
std::vector<std::string> Broker::auth_records() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ + "/auth.record"));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Reads the whole log again at each poll, so matches from before the call count too. To wait for a
// new line when two are already there, pass 3.
bool Broker::wait_log(const std::string &text, int count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return count_occurrences(log(), text) >= count; }, limit);
}

}  // namespace ts_test
