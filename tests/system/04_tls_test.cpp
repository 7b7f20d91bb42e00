// MQTT over TLS with the real station binary and a real mosquitto whose TLS
// listener uses a test PKI made at run time: sign-in and a tag command over
// TLS; broker certificates that must be refused (another CA, another host
// name, expired) without any plain-TCP attempt; mutual TLS; a client key file
// others may read refused at start; TCP_NODELAY on the broker socket, plain
// and TLS, also after a reconnection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/station_cmds_rig.h"
#include "system/harness/station_harness.h"

using namespace std::chrono_literals;

namespace {

const char kLightOn[] =
    "{\"scene\":\"1\",\"lights\":[{\"sn\":\"00A1B2C3\"}],\"color\":\"1\",\"sound\":\"1\","
    "\"flash\":\"1\",\"flashInterval\":\"500\",\"lightDuration\":\"10\"}";

// One PKI for the whole test program (making keys takes a moment).
ts_test::TestPki &pki() {
  static ts_test::TempDir dir;
  static ts_test::TestPki p(dir.file("pki"));
  return p;
}

// A rig whose broker has a TLS listener with the named certificate, checks
// the station's sign-in, and a station that connects to it over TLS.
void tls_rig(ts_test::CmdRig &rig, const std::string &cert) {
  ASSERT_TRUE(pki().make()) << ts_test::read_file(pki().file("openssl.out"));
  rig.broker_options = ts_test::signin_options(ts_test::kRigSerial, "rig-raw");
  rig.broker_options.tls_cert = pki().file(cert + ".pem");
  rig.broker_options.tls_key = pki().file(cert + ".key");
  rig.settings["mqtt_tls"] = "on";
  rig.settings["mqtt_ca_file"] = pki().file("ca.pem");
  rig.settings["mqtt_host"] = "localhost";
  rig.settings["mqtt_port"] = std::to_string(rig.broker.tls_port());
}

// A station that connects to broker's TLS listener and checks it against
// the test CA.
void tls_station(ts_sys::Station &st, const ts_test::Broker &broker) {
  st.set("mqtt_host", "localhost");
  st.set("mqtt_port", std::to_string(broker.tls_port()));
  st.set("mqtt_tls", "on");
  st.set("mqtt_ca_file", pki().file("ca.pem"));
}

// The options of a broker whose TLS listener wants a client certificate
// from the test CA.
ts_test::BrokerOptions mutual_tls_options() {
  ts_test::BrokerOptions o;
  o.tls_cert = pki().file("server.pem");
  o.tls_key = pki().file("server.key");
  o.tls_client_ca = pki().file("ca.pem");
  o.require_certificate = true;
  return o;
}

// Connections the broker accepted on port (its log lines "New connection
// from <address> on port <port>.").
int connections_on(const std::string &log, int port) {
  int n = 0;
  const std::string tail = " on port " + std::to_string(port) + ".";
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("New connection from") != std::string::npos && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      n++;
    }
  }
  return n;
}

TEST(Tls, SignsInOverTlsAndServesATagCommand) {
  ts_test::CmdRig rig;
  tls_rig(rig, "server");
  ASSERT_TRUE(rig.start(true)) << rig.output();
  // The broker admitted the station's own sign-in, on the TLS listener.
  const auto records = rig.broker.auth_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().rfind("accept SN0001 SN0001|signmethod=hmacsha1|", 0), 0u)
      << records.back();
  const std::string log = rig.broker.log();
  EXPECT_GE(connections_on(log, rig.broker.tls_port()), 1);
  EXPECT_NE(rig.output().find("mqtt url=ssl://localhost:"), std::string::npos);

  ASSERT_TRUE(rig.command("3015", kLightOn, "t-1"));
  std::string reply;
  ASSERT_TRUE(rig.wait_reply("t-1", 20s, &reply)) << rig.output();
  EXPECT_EQ(ts_test::reply_field(reply, "msg") + "/" + ts_test::reply_field(reply, "success"),
            "ok/true");
  EXPECT_TRUE(rig.radio.wait_frame("rx", "send", "head", "ok", "", 5s));
}

// Each refused broker certificate: a connection failure with the library's
// reason in the log, counted, and never a plain MQTT packet: the broker's TLS
// listener sees handshakes only, its plain listener nothing at all.
TEST(Tls, BrokerCertificatesThatDoNotVerifyAreRefused) {
  struct Case {
    const char *cert;
    const char *host;    // mqtt_host
    const char *reason;  // in the station's log
  } cases[] = {
      {"foreign", "localhost", "certificate verify failed"},
      {"otherhost", "localhost", "X509_check_host for hostname localhost failed"},
      {"otherhost", "127.0.0.1", "the broker's certificate does not name the address 127.0.0.1"},
      {"expired", "localhost", "certificate verify failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
    ts_test::TempDir tmp;
    ts_test::Broker broker(tmp.file("broker"));
    ASSERT_TRUE(pki().make());
    ts_test::BrokerOptions o;
    o.tls_cert = pki().file(std::string(c.cert) + ".pem");
    o.tls_key = pki().file(std::string(c.cert) + ".key");
    ASSERT_TRUE(broker.start(o));
    ts_sys::Station st;
    tls_station(st, broker);
    st.set("mqtt_host", c.host);
    ASSERT_TRUE(st.start());
    // The first attempt and the first automatic retry (1 s later).
    ASSERT_TRUE(st.wait_for("mqtt net failure_times = 2", 20s)) << st.output();
    const std::string out = st.output();
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(out.find("mqtt_utils_connected"), std::string::npos);
    // The broker logs the second handshake about when the station logs its
    // failure, not necessarily before.
    (void)ts_test::wait_until([&] { return connections_on(broker.log(), broker.tls_port()) >= 3; },
                              10s);
    const std::string log = broker.log();
    EXPECT_EQ(log.find("New client connected"), std::string::npos) << log;
    // The plain listener saw the fixture's readiness probe only.
    EXPECT_EQ(connections_on(log, broker.port()), 1) << log;
    EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
    EXPECT_GE(connections_on(log, broker.tls_port()), 3) << log;
  }
}

TEST(Tls, MutualTlsNeedsTheClientCertificate) {
  for (bool with_cert : {true, false}) {
    SCOPED_TRACE(with_cert ? "with client certificate" : "without");
    ts_test::TempDir tmp;
    ts_test::Broker broker(tmp.file("broker"));
    ASSERT_TRUE(pki().make());
    ASSERT_TRUE(broker.start(mutual_tls_options()));
    ts_sys::Station st;
    tls_station(st, broker);
    if (with_cert) {
      st.set("mqtt_cert_file", pki().file("client.pem"));
      st.set("mqtt_key_file", pki().file("client.key"));
    }
    ASSERT_TRUE(st.start());
    if (with_cert) {
      EXPECT_TRUE(st.wait_for("mqtt_utils_connected", 20s)) << st.output();
      EXPECT_TRUE(broker.wait_log("New client connected", 1, 5s)) << broker.log();
    } else {
      EXPECT_TRUE(st.wait_for("mqtt net failure_times = 2", 20s)) << st.output();
      EXPECT_EQ(st.output().find("mqtt_utils_connected"), std::string::npos);
      // The broker's reason, from its alert; a loaded machine may see the
      // broker's close before the alert is read, which is said as well.
      EXPECT_TRUE(st.output().find("mqtt: tls: the broker refused the handshake: ") !=
                      std::string::npos ||
                  st.output().find("mqtt: tls: the broker closed the connection after the "
                                   "handshake without a reason") != std::string::npos)
          << st.output();
      EXPECT_NE(st.output().find("(the station has no client certificate, mqtt_cert_file; the "
                                 "broker may require one)"),
                std::string::npos)
          << st.output();
      EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
    }
  }
}

TEST(Tls, AClientKeyOthersMayReadIsRefusedAtStart) {
  ASSERT_TRUE(pki().make());
  ts_test::TempDir tmp;
  const std::string key = tmp.file("client.key");
  std::filesystem::copy_file(pki().file("client.key"), key);
  for (mode_t mode : {0640, 0604, 0644, 0660}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    ts_sys::Station st;
    st.set("mqtt_tls", "on");
    st.set("mqtt_ca_file", pki().file("ca.pem"));
    st.set("mqtt_cert_file", pki().file("client.pem"));
    st.set("mqtt_key_file", key);
    ASSERT_TRUE(st.start());
    int status = -1;
    ASSERT_TRUE(st.wait_exit(10s, &status));
    EXPECT_EQ(status, 2);
    EXPECT_NE(st.output().find("mqtt_key_file: " + key + " must be readable by its owner only"),
              std::string::npos)
        << st.output();
  }
  // One file of the pair alone is refused as well.
  ts_sys::Station st;
  st.set("mqtt_tls", "on");
  st.set("mqtt_cert_file", pki().file("client.pem"));
  ASSERT_TRUE(st.start());
  int status = -1;
  ASSERT_TRUE(st.wait_exit(10s, &status));
  EXPECT_EQ(status, 2);
  EXPECT_NE(st.output().find("mqtt_cert_file needs mqtt_key_file as well"), std::string::npos)
      << st.output();
}

// TLS files the station cannot use are settings errors at start (exit 2, a
// line naming the file), not handshakes that fail at every attempt without
// a word: a client key that is not the certificate's, and a file over the
// size cap (a sparse file: the size is what counts, not the content).
TEST(Tls, TlsFilesTheStationCannotUseAreRefusedAtStart) {
  ASSERT_TRUE(pki().make());
  ts_test::TempDir tmp;
  const std::string big = tmp.file("big.pem");
  ASSERT_TRUE(ts_test::write_file(big, ""));
  ASSERT_EQ(truncate(big.c_str(), 4L * 1024 * 1024 + 1), 0);
  ASSERT_EQ(chmod(big.c_str(), 0600), 0);
  const std::string not_pem = tmp.file("not_pem.key");
  ASSERT_TRUE(ts_test::write_file(not_pem, "not a key\n"));
  ASSERT_EQ(chmod(not_pem.c_str(), 0600), 0);
  struct Case {
    const char *name;
    std::string ca, cert, key;
    std::string line;  // in the output
  } cases[] = {
      {"key of another certificate", pki().file("ca.pem"), pki().file("client.pem"),
       pki().file("server.key"),
       "mqtt_key_file: the key in " + pki().file("server.key") +
           " does not belong to the certificate in " + pki().file("client.pem")},
      {"key file without a key", pki().file("ca.pem"), pki().file("client.pem"), not_pem,
       "mqtt_key_file: no PEM private key without pass phrase in " + not_pem},
      {"certificate file without a certificate", pki().file("ca.pem"), pki().file("client.key"),
       pki().file("client.key"),
       "mqtt_cert_file: no PEM certificate in " + pki().file("client.key")},
      {"CA file over 4 MiB", big, "", "",
       "mqtt_ca_file: " + big + " is 4194305 bytes, more than the 4 MiB a TLS file may have"},
      {"certificate file over 4 MiB", pki().file("ca.pem"), big, pki().file("client.key"),
       "mqtt_cert_file: " + big + " is 4194305 bytes"},
      {"key file over 4 MiB", pki().file("ca.pem"), pki().file("client.pem"), big,
       "mqtt_key_file: " + big + " is 4194305 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_sys::Station st;
    st.set("mqtt_tls", "on");
    st.set("mqtt_ca_file", c.ca);
    if (!c.cert.empty()) {
      st.set("mqtt_cert_file", c.cert);
      st.set("mqtt_key_file", c.key);
    }
    ASSERT_TRUE(st.start());
    int status = -1;
    ASSERT_TRUE(st.wait_exit(10s, &status)) << st.output();
    EXPECT_EQ(status, 2);
    EXPECT_NE(st.output().find(c.line), std::string::npos) << st.output();
    EXPECT_EQ(ts_test::count_occurrences(st.output(), "\n"), 1) << st.output();
  }
}

// A broker that refuses the station's client certificate (from a CA it does
// not trust) ends every handshake with an alert: the station logs that
// reason once per attempt, not only the failure count.
TEST(Tls, AClientCertificateTheBrokerRefusesIsNamedOncePerAttempt) {
  ts_test::TempDir tmp;
  ts_test::Broker broker(tmp.file("broker"));
  ASSERT_TRUE(pki().make());
  ASSERT_TRUE(broker.start(mutual_tls_options()));
  ts_sys::Station st;
  tls_station(st, broker);
  st.set("mqtt_cert_file", pki().file("otherclient.pem"));
  st.set("mqtt_key_file", pki().file("otherclient.key"));
  ASSERT_TRUE(st.start());
  // The first attempt and two automatic retries.
  ASSERT_TRUE(st.wait_for("mqtt net failure_times = 3", 30s)) << st.output();
  ASSERT_TRUE(broker.wait_log("New connection from", 4, 10s)) << broker.log();
  const std::string out = st.output();
  EXPECT_EQ(out.find("mqtt_utils_connected"), std::string::npos);
  // Every line up to the third failure: one reason before each count.
  const std::string upto = out.substr(0, out.find("mqtt net failure_times = 3"));
  // Mostly the broker's alert ("unknown CA"); when the station's CONNECT
  // meets the socket the broker has closed, the alert is never read and
  // the line says so. Either way one line, naming the setting.
  EXPECT_EQ(ts_test::count_occurrences(upto, "mqtt: tls: the broker "), 3) << out;
  EXPECT_EQ(ts_test::count_occurrences(upto, "mqtt_cert_file"), 3) << out;
  EXPECT_EQ(ts_test::count_occurrences(upto, "mqtt: tls: the broker refused the handshake: ") +
                ts_test::count_occurrences(upto, "mqtt: tls: the broker closed the connection"),
            3)
      << out;
}

// A broker given by its address, which its certificate names (IP SAN):
// the station connects, and logs no host-name failure on the way.
TEST(Tls, AnAddressTheCertificateNamesConnectsWithoutAFailureLine) {
  ts_test::TempDir tmp;
  ts_test::Broker broker(tmp.file("broker"));
  ASSERT_TRUE(pki().make());
  ts_test::BrokerOptions o;
  o.tls_cert = pki().file("server.pem");
  o.tls_key = pki().file("server.key");
  ASSERT_TRUE(broker.start(o));
  ts_sys::Station st;
  tls_station(st, broker);
  st.set("mqtt_host", "127.0.0.1");
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("mqtt_utils_connected", 20s)) << st.output();
  const std::string out = st.output();
  EXPECT_NE(out.find("mqtt url=ssl://127.0.0.1:"), std::string::npos) << out;
  EXPECT_EQ(out.find("X509_check_host"), std::string::npos) << out;
  EXPECT_EQ(out.find("mqtt: tls:"), std::string::npos) << out;
  EXPECT_EQ(out.find("failure_times"), std::string::npos) << out;
}

// TCP_NODELAY of every socket of process pid whose peer is 127.0.0.1:port,
// read from a duplicate of the station's own descriptor; a socket the
// station holds under two descriptors (it keeps one to read why the
// connection ended) counts once. Returns the values found (empty: no such
// socket); -1 entries for descriptors that could not be read.
std::vector<int> nodelay_of(pid_t pid, int port) {
  std::vector<int> found;
  std::set<std::string> sockets;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0)
    return found;
  std::error_code ec;
  for (const auto &e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (target.rfind("socket:", 0) != 0 || !sockets.insert(target).second)
      continue;
    const int theirs = std::stoi(e.path().filename().string());
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
    if (fd < 0) {
      found.push_back(-1);
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      int v = -1;
      socklen_t vl = sizeof v;
      found.push_back(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl) == 0 ? v : -1);
    }
    close(fd);
  }
  close(pidfd);
  return found;
}

TEST(Tls, BrokerSocketHasNoDelayPlainAndTlsAfterReconnectionsToo) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ts_test::CmdRig rig;
    if (tls)
      tls_rig(rig, "server");
    ASSERT_TRUE(rig.start()) << rig.output();
    const int port = tls ? rig.broker.tls_port() : rig.broker.port();
    // (Not the process found by its working folder: a child of the station,
    // such as its ifconfig, may have the same one.)
    const pid_t pid = rig.station_pid();
    ASSERT_GT(pid, 0);
    for (int connection = 1; connection <= 2; connection++) {
      SCOPED_TRACE(connection);
      std::vector<int> values = nodelay_of(pid, port);
      if (values.size() == 1 && values[0] == -1 && errno == EPERM)
        GTEST_SKIP() << "no permission to read the station's descriptors";
      EXPECT_EQ(values, std::vector<int>{1});
      if (connection == 1) {
        ASSERT_TRUE(rig.broker.restart());
        ASSERT_TRUE(rig.broker.wait_log(std::string(" ") + ts_test::kRigCommandTopic, 2, 30s))
            << rig.output();
      }
    }
  }
}

}  // namespace
