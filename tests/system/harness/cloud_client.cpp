// The cloud side of a test. See cloud_client.h.
#include "system/harness/cloud_client.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "system/harness/broker_fixture.h"

namespace ts_test {

namespace {

// Runs mosquitto_pub and mosquitto_sub as child processes against a broker on 127.0.0.1. The
// publish functions share one helper that builds the command line, waits for the exit and takes
// status 0 as success. The subscriber holds no messages in memory: its child writes to an output
// file, and each query reads and parses that file afresh, so start() has to come before the
// queries. This counter keeps client identifiers distinct within the process, because an MQTT
// broker drops a connection when another arrives with the same identifier.
std::atomic<int> g_client_seq{0};

// The process id separates test programs running at once, the counter separates calls within one:
// the first call for "pub" in process 812 gives cloud-pub-812-0.
std::string client_id(const char *kind) {
  return std::string("cloud-") + kind + "-" + std::to_string(getpid()) + "-" +
         std::to_string(g_client_seq.fetch_add(1));
}

// Turns each pair of hex digits into one byte, so "4142" becomes "AB". A last unpaired digit is
// dropped, and std::stoi throws on a pair that is not a number.
std::string from_hex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One mosquitto_pub run with the payload given by `source` ("-m" text or
// "-f" file name); true when it exited with status 0 within `limit`.
bool run_publish(int port, const std::string &topic, const char *source,
                 const std::string &payload_or_path, int qos, bool auth,
                 std::chrono::milliseconds limit, bool retain = false) {
  std::vector<std::string> argv = {
      "/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q",
      std::to_string(qos),      "-t", topic,       "-i", client_id("pub"),     source,
      payload_or_path};
  if (auth)
    argv.insert(argv.end(), {"-u", kCloudUser, "-P", kCloudPassword});
  if (retain)
    argv.emplace_back("-r");
  Child c;
  if (!c.start(argv, {}, ""))
    return false;
  // Running out of time and a non-zero exit both come back as false.
  int status = -1;
  return c.wait_exit(limit, &status) && status == 0;
}

}  // namespace

CloudSubscriber::~CloudSubscriber() {
  stop();
}

bool CloudSubscriber::start(int port, const std::string &topic, const std::string &dir, bool auth) {
  stop();
  // A new name for each start keeps lines of an earlier run from counting towards this one. The
  // number in it differs from the one in the -i argument, since client_id() is called twice.
  out_path_ = dir + "/" + client_id("sub") + ".out";
  // stdbuf: mosquitto_sub block-buffers its output into a file.
  std::vector<std::string> argv = {"/usr/bin/stdbuf",
                                   "-oL",
                                   "/usr/bin/mosquitto_sub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-q",
                                   "2",
                                   "-t",
                                   topic,
                                   "-i",
                                   client_id("sub"),
                                   "-d",
                                   "-F",
                                   "MSG\t%t\t%q\t%x"};
  if (auth) {
    argv.insert(argv.end(), {"-u", kCloudUser, "-P", kCloudPassword});
  }
  child_ = std::make_unique<Child>();
  if (!child_->start(argv, {}, out_path_))
    return false;
  // The wait also ends when the child dies, so a failed launch does not use up the ten seconds.
  // The second subacks() check then tells a real subscription from such an early end.
  return wait_until([&] { return subacks() >= 1 || !child_->running(); },
                    std::chrono::seconds(10)) &&
         subacks() >= 1;
}

// Leaves out_path_ alone, so messages() still returns what was received after the child is gone.
void CloudSubscriber::stop() {
  if (!child_)
    return;
  child_->kill_now(9);
  (void)child_->wait_exit(std::chrono::seconds(5), nullptr);
  child_.reset();
}

// Picks the lines made by the -F format out of the debug output in the same file. For example,
// "MSG", "iot/1", "2" and "4142" joined by tabs give topic iot/1, QoS 2 and payload "AB".
std::vector<CloudMessage> CloudSubscriber::messages() const {
  std::vector<CloudMessage> out;
  std::istringstream in(read_file(out_path_));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MSG\t", 0) != 0)
      continue;
    std::istringstream fields(line.substr(4));
    CloudMessage m;
    std::string qos, hex;
    if (!std::getline(fields, m.topic, '\t') || !std::getline(fields, qos, '\t'))
      continue;
    // The result is not checked because an empty payload leaves nothing after the last tab; the
    // message still counts, with an empty payload.
    std::getline(fields, hex);
    m.qos = static_cast<int>(std::strtol(qos.c_str(), nullptr, 10));
    m.payload = from_hex(hex);
    out.push_back(m);
  }
  return out;
}

bool CloudSubscriber::wait_count(size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return messages().size() >= count; }, limit);
}

// The text searched for is a debug line, printed because start() passes -d; without that option
// start() would never see its subscription confirmed.
int CloudSubscriber::subacks() const {
  return count_occurrences(read_file(out_path_), "received SUBACK");
}

bool cloud_publish(int port, const std::string &topic, const std::string &payload, int qos,
                   bool auth) {
  return run_publish(port, topic, "-m", payload, qos, auth, std::chrono::seconds(10));
}

bool cloud_publish_retained(int port, const std::string &topic, const std::string &payload, int qos,
                            bool auth) {
  return run_publish(port, topic, "-m", payload, qos, auth, std::chrono::seconds(10), true);
}

bool cloud_publish_file(int port, const std::string &topic, const std::string &path, int qos,
                        bool auth, std::chrono::milliseconds limit) {
  return run_publish(port, topic, "-f", path, qos, auth, limit);
}

}  // namespace ts_test
