// A real pseudo-terminal pair for tests of the serial line layer: the
// station side (slave, opened with uart_open) and the far side (master,
// raw bytes written and read by the test). Also a helper that runs a test
// in a temporary working directory so the day's log file can be read.
#pragma once

#include <string>
#include <vector>

#include "link/uart_utils.h"
#include "support_common.h"

namespace ts_test {

class LinkPty {
 public:
  // Creates the pair and opens the slave through uart_open into port();
  // the slave is not configured (call uart_init when a test needs it).
  LinkPty();
  ~LinkPty();
  LinkPty(const LinkPty &) = delete;
  LinkPty &operator=(const LinkPty &) = delete;

  bool ok() const {
    return master_ >= 0 && port_.fd >= 0;
  }
  uart_port &port() {
    return port_;
  }
  const std::string &slave_path() const {
    return slave_path_;
  }
  int master() const {
    return master_;
  }
  // Writes all bytes on the far side and waits (up to 2 s) until they have
  // reached the station side's input queue; false on a short write or when
  // they did not arrive. Meant for a station side with nothing unread and
  // nobody reading while it runs.
  bool put(const std::vector<unsigned char> &bytes);
  // Writes all bytes on the far side without waiting (while a reader runs).
  bool put_now(const std::vector<unsigned char> &bytes);
  // Reads what the station wrote, waiting up to wait_ms for the first byte
  // and 50 ms for each further burst.
  std::vector<unsigned char> take(int wait_ms = 1000);
  // Closes the far side: the station side then reads end of file.
  void close_master();
  // Waits (up to 1 s) until the station side has read every byte written
  // with put(), then closes the far side. A hang-up discards unread input, so a test of
  // end of file part way through a frame runs this in a second thread while
  // the reader blocks.
  void close_master_when_drained();

 private:
  int master_ = -1;
  std::string slave_path_;
  uart_port port_{-1, 0, {}};
};

// Runs the test body in a fresh temporary folder (the log files land there)
// and restores the previous working directory afterwards.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  // The text of today's log file "Log.YYYY-MM-DD" (empty when none yet).
  std::string log() const;
  const TempDir &dir() const {
    return dir_;
  }

 private:
  TempDir dir_;
  std::string old_;
};

// Parses "23 23 05 41" into bytes.
std::vector<unsigned char> bytes_of(const std::string &spaced_hex);

}  // namespace ts_test
