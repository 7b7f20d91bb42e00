// Test fixture around the virtual radio module (tools/vradio).
//
// Vradio::start() runs the vradio program in a fresh temporary folder and
// waits until its three line links (ttyS0, ttyS4, ttysWK0) and its control
// socket are there. A station settings file names the links with
// send_path(), data_path() and back_path(). command() sends one control
// line (see tools/vradio/README.md) and returns the reply; frames() and
// wait_frame() read the frame log, one VradioFrame per line:
//
//   <seq> <t_us> <dir> <line> <kind> <status> <hex> [key=value ...]
//
// e.g. "5 1522897015 tx send ack ok 2424242424242323 word=## why=head".
// The process is killed (process group) when the fixture is destroyed.
// Used from one test thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/rig_description.h"

namespace ts_test {

// One line of the vradio frame log.
struct VradioFrame {
  uint64_t seq = 0;
  int64_t t_us = 0;    // CLOCK_MONOTONIC microseconds (comparable with steady_clock)
  std::string dir;     // "rx" (station to module), "tx" (module to station), "note"
  std::string line;    // "send" (ttyS0), "data" (ttyS4), "back" (ttysWK0)
  std::string kind;    // head payload otahead otadata noise ack version event raw broken light ...
  std::string status;  // "ok", "bad-crc", "bad-len", "truncated", "timeout", "odd", "on", ...
  std::string hex;     // the bytes in lower-case hexadecimal, "-" for none
  std::map<std::string, std::string> fields;  // key=value after the bytes
  std::string text;                           // the whole line

  std::string field(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

// Parses one log line; false when it does not have the seven leading fields.
bool parse_vradio_line(const std::string &text, VradioFrame *out);

// Lower-case hexadecimal of bytes, as the log writes them ("-" when empty).
std::string vradio_hex(const std::vector<uint8_t> &bytes);

class Vradio {
 public:
  Vradio() = default;
  ~Vradio();
  Vradio(const Vradio &) = delete;
  Vradio &operator=(const Vradio &) = delete;

  // Starts vradio (binary from VRADIO_BIN or the build tree) with --dir in a
  // new temporary folder plus extra_args (e.g. {"--unit-ms", "50"}). Waits up
  // to 5 s for the links and the socket. False when it did not come up.
  bool start(const std::vector<std::string> &extra_args = {});
  void stop();
  bool running() {
    return child_.running();
  }

  const std::string &dir() const {
    return dir_->path();
  }
  // The module's device of each serial line, as the rig description names it.
  std::string send_path() const {
    return dir() + "/" + rig_line_device("uart_send");
  }
  std::string data_path() const {
    return dir() + "/" + rig_line_device("uart_recv_data");
  }
  std::string back_path() const {
    return dir() + "/" + rig_line_device("uart_recv_back");
  }
  std::string log_path() const {
    return dir() + "/vradio.log";
  }
  std::string control_path() const {
    return dir() + "/vradio.sock";
  }
  std::string output_path() const {
    return dir() + "/vradio.out";
  }

  // Sends one control line. Returns true when the reply ended with "ok";
  // the data lines before it (or the "err ..." line) go to *reply.
  bool command(const std::string &line, std::vector<std::string> *reply = nullptr);

  // Every frame logged so far (with seq > after_seq).
  std::vector<VradioFrame> frames(uint64_t after_seq = 0) const;
  // Highest seq logged so far (0 when none): pass it as after_seq to wait
  // only for frames that come after an action.
  uint64_t last_seq() const;

  // Waits up to `limit` for a frame with seq > after_seq that satisfies pred;
  // stores the first such frame in *out.
  bool wait_frame(const std::function<bool(const VradioFrame &)> &pred,
                  std::chrono::milliseconds limit, VradioFrame *out = nullptr,
                  uint64_t after_seq = 0) const;
  // Shorthand: a frame of this dir, line and kind; empty hex or status
  // match anything.
  bool wait_frame(const std::string &dir, const std::string &line, const std::string &kind,
                  const std::string &status, const std::string &hex,
                  std::chrono::milliseconds limit, VradioFrame *out = nullptr,
                  uint64_t after_seq = 0) const;

 private:
  // Reads the log lines added since the last call into cache_.
  void refresh() const;

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  Child child_;
  int sock_ = -1;
  mutable std::vector<VradioFrame> cache_;
  mutable long long offset_ = 0;  // bytes of the log already parsed
};

}  // namespace ts_test
