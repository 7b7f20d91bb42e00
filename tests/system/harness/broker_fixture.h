// Test broker: Debian's mosquitto on a free 127.0.0.1 port.
//
// Each Broker writes its own mosquitto.conf into a folder of the test, starts
// /usr/sbin/mosquitto -c <conf>, waits until the port accepts connections and
// stops the broker on destruction whatever happened (ts_test::Child kills its
// process group). restart() stops it and starts it again on the same port, for
// tests of connection loss. With auth on, the broker loads tools/mosq_auth,
// which admits a station only with the cloud's sign-in (user name = serial,
// password = Base64(HMAC-SHA1(client id, key = raw password))) and the test's
// cloud side as user kCloudUser / kCloudPassword.
//
//   ts_test::Broker broker(tmp.file("broker"));
//   ts_test::BrokerOptions o;
//   o.auth = true;
//   o.devices["SN0001"] = "rawpw";
//   ASSERT_TRUE(broker.start(o));
//   ... broker.port(), broker.log(), broker.auth_records() ...
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support_common.h"

namespace ts_test {

constexpr const char *kCloudUser = "cloud";
constexpr const char *kCloudPassword = "cloud-side-test-password";

struct BrokerOptions {
  bool auth = false;                           // load the sign-in checking plugin
  std::map<std::string, std::string> devices;  // serial -> raw password (auth only)
  // Auth only: while this file exists the broker refuses every subscription
  // of a station (SUBACK 0x80), recorded as "refuse-subscribe <user> <topic>".
  std::string refuse_subscribe_file;
  // Lines appended to mosquitto.conf as they stand (e.g. "max_packet_size 65536\n"),
  // in the first (plain) listener's section.
  std::string extra_conf;
  // With tls_cert set, a second listener on tls_port() speaks MQTT over TLS
  // (TLS 1.2 or newer) with this certificate and key (PEM files).
  std::string tls_cert;
  std::string tls_key;
  // With require_certificate: clients must show a certificate from this CA.
  std::string tls_client_ca;
  bool require_certificate = false;
  // Highest QoS the broker grants and accepts (mosquitto's max_qos).
  int max_qos = 2;
  // The broker's sockets without Nagle's algorithm (set_tcp_nodelay).
  bool tcp_nodelay = false;
  // When set, the plain listener's port is also open on this address (one
  // the test made in a network namespace of its own, see tools/netrig).
  std::string also_listen_on;
};

// A test PKI made with openssl at run time in dir (made once per folder):
//   ca.pem/.key        the test CA
//   server.pem/.key    broker certificate from the CA for localhost, 127.0.0.1
//   otherca.pem/.key   another CA; foreign.pem/.key: localhost, from otherca
//   otherhost.pem/.key from the CA, for broker.invalid only
//   expired.pem/.key   from the CA for localhost, expired a year ago
//   otherclient.pem/.key client certificate (CN=SN0001) from otherca
//   client.pem/.key    client certificate (CN=SN0001) from the CA, key mode 0600
struct TestPki {
  explicit TestPki(const std::string &dir) : dir(dir) {}
  bool make();
  std::string file(const std::string &name) const {
    return dir + "/" + name;
  }
  std::string dir;
};

// <name>.key (mode 0600) and <name>.pem in dir, made with the openssl tool:
// self-signed as a CA with the common name cn (ca empty; san and eku unused),
// or signed by the CA <ca>.pem/.key in dir with the subjectAltName san (e.g.
// "DNS:localhost,IP:127.0.0.1") and the extended key usage eku (e.g.
// "serverAuth"). Valid for `days`; `faketime` (an offset such as "-400d")
// signs at another time. The tool's output goes to dir/openssl.out.
bool make_test_cert(const std::string &dir, const std::string &name, const std::string &ca,
                    const std::string &cn, const std::string &san, const std::string &eku,
                    const std::string &days = "2", const std::string &faketime = "");

class Broker {
 public:
  // dir: a folder for config, log and records (created when missing).
  explicit Broker(const std::string &dir);
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // Listens on port(), chosen free when the Broker was made. Returns false
  // when the broker did not listen within 10 s (see log()).
  bool start(const BrokerOptions &options = {});
  // Stops the broker (SIGKILL to its group; connections drop without a
  // DISCONNECT, as on a network or broker failure).
  void stop();
  // stop() then start() with the last options on the same port.
  bool restart();
  bool running();
  // The broker's process id (-1 when not started), e.g. to stall it with
  // SIGSTOP as a broker that takes nothing for a while.
  pid_t pid() const;

  int port() const {
    return port_;
  }
  // The TLS listener's port (listening only with BrokerOptions::tls_cert).
  int tls_port() const {
    return tls_port_;
  }
  const std::string &dir() const {
    return dir_;
  }
  // The broker's own log (log_type all): CONNECT, SUBSCRIBE with QoS, ...
  std::string log() const;
  // Lines of the plugin's record: "accept <serial> <client id>" or
  // "refuse <user> <reason>".
  std::vector<std::string> auth_records() const;
  // Waits until the log holds `text` at least `count` times.
  bool wait_log(const std::string &text, int count, std::chrono::milliseconds limit) const;

 private:
  std::string dir_;
  int port_;
  int tls_port_;
  BrokerOptions options_;
  std::unique_ptr<Child> child_;
};

// Options for a broker that requires the cloud's sign-in and admits the
// station `serial` with the raw password `raw`.
BrokerOptions signin_options(const std::string &serial, const std::string &raw);

}  // namespace ts_test
