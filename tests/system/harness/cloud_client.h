// The cloud side of a test: publishes commands to a station and collects
// what the station sends, through Debian's mosquitto_pub / mosquitto_sub.
//
// CloudSubscriber runs one mosquitto_sub (QoS 2, user kCloudUser on an auth
// broker) and records every message with its topic, QoS and exact payload
// bytes; start() returns once the broker has acknowledged the subscription.
// It reconnects by itself when the broker restarts (mosquitto_sub retries).
//
//   ts_test::CloudSubscriber sub;
//   ASSERT_TRUE(sub.start(broker.port(), "iot/10045/message/report", tmp.path()));
//   ASSERT_TRUE(sub.wait_count(1, std::chrono::seconds(20)));
//   auto m = sub.messages()[0];  // m.topic, m.qos, m.payload
//   ts_test::cloud_publish(broker.port(), topic, payload);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support_common.h"

namespace ts_test {

struct CloudMessage {
  std::string topic;
  int qos = -1;
  std::string payload;  // exact bytes
};

class CloudSubscriber {
 public:
  CloudSubscriber() = default;
  ~CloudSubscriber();
  CloudSubscriber(const CloudSubscriber &) = delete;
  CloudSubscriber &operator=(const CloudSubscriber &) = delete;

  // topic may hold wildcards. dir: where its output file goes. auth: sign in
  // as the test's cloud user (needed on a broker started with auth on).
  bool start(int port, const std::string &topic, const std::string &dir, bool auth = true);
  void stop();
  std::vector<CloudMessage> messages() const;
  bool wait_count(size_t count, std::chrono::milliseconds limit) const;
  // Number of SUBACKs seen so far (one per (re)connection).
  int subacks() const;

 private:
  std::string out_path_;
  std::unique_ptr<Child> child_;
};

// Publishes one message and waits for mosquitto_pub to finish. Returns true
// when it exited with status 0 within 10 s.
bool cloud_publish(int port, const std::string &topic, const std::string &payload, int qos = 2,
                   bool auth = true);

// The same with the retain flag set (mosquitto_pub -r): the broker keeps the
// message and hands it to every later subscriber, flagged retained.
bool cloud_publish_retained(int port, const std::string &topic, const std::string &payload,
                            int qos = 2, bool auth = true);

// The same with the payload read from a file (mosquitto_pub -f), for
// messages too large for an argument; waits up to `limit`.
bool cloud_publish_file(int port, const std::string &topic, const std::string &path, int qos,
                        bool auth, std::chrono::milliseconds limit);

}  // namespace ts_test
