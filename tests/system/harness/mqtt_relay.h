// A TCP relay between one station and the test broker that passes MQTT
// packets whole, for tests that hold, reorder or double what one side sends
// (as a slow, lossy or redelivering link would). The relay's thread accepts
// the station's connection on listen_addr (a free port), opens one to the
// broker on 127.0.0.1 (TCP_NODELAY) and hands each whole packet of each
// direction to that direction's filter, which appends what goes on now;
// without a filter a packet passes as it is. A new station connection
// replaces the one before; cut() ends both sides without a word, as a dead
// link does.
//
//   ts_test::MqttRelay relay(broker.port());
//   relay.filter_down([](const std::string &packet, std::string *out) {
//     *out += packet;  // and a copy, or nothing while holding
//   });
//   ASSERT_TRUE(relay.start());
//   station.set("mqtt_port", std::to_string(relay.port()));
//
// Filters and the turn hook run on the relay's thread; set them before start().
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace ts_test {

// What goes on for one whole packet: append it (or anything else) to *out.
using mqtt_relay_filter = std::function<void(const std::string &packet, std::string *out)>;

class MqttRelay {
 public:
  explicit MqttRelay(int broker_port, const std::string &listen_addr = "127.0.0.1");
  ~MqttRelay();
  MqttRelay(const MqttRelay &) = delete;
  MqttRelay &operator=(const MqttRelay &) = delete;

  // Station -> broker and broker -> station.
  void filter_up(mqtt_relay_filter f) {
    up_ = std::move(f);
  }
  void filter_down(mqtt_relay_filter f) {
    down_ = std::move(f);
  }
  // Called at the start of each turn of the relay's loop (about every 20 ms
  // and after each read), with the connection to the broker open: bytes it
  // appends go to the broker then, before anything read later.
  void on_turn(std::function<void(std::string *up)> f) {
    turn_ = std::move(f);
  }
  // Binds, listens and starts the relay's thread; false when no port could
  // be bound.
  bool start();
  int port() const {
    return port_;
  }
  // Ends both connections at the relay's next turn.
  void cut() {
    cut_.store(true);
  }

 private:
  void run();
  int connect_broker() const;

  int broker_port_;
  std::string listen_addr_;
  int listen_fd_ = -1;
  int port_ = -1;
  mqtt_relay_filter up_, down_;
  std::function<void(std::string *)> turn_;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

// Takes the whole MQTT packet at the front of *buf into *packet; false when
// it is not whole yet.
bool mqtt_next_packet(std::string *buf, std::string *packet);

}  // namespace ts_test
