// Standard output sent to a file while a StdoutCapture lives, for unit tests
// of lines that reach the console only (a refusal about the log file
// itself). text() restores standard output and returns what was written.
#pragma once

#include <string>

namespace ts_test {

class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string &file);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;
  std::string text();

 private:
  void restore();
  std::string file_;
  int saved_ = -1;
};

}  // namespace ts_test
