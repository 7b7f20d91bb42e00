// The child-process runner against real children: what reaches the caller
// of a child's standard output (the first line, the text after the last
// line end) does not depend on how the output is cut into reads. The child
// (python3) writes its output in the pieces a case names and, after each,
// waits until the station has read all of it (FIONREAD on the pipe), so
// every piece is one read of the reader: whole, one byte a read, and split
// in two at every offset.
#include "base/child.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes argv[1] (latin-1) to standard output cut at the offsets in argv[2]
// ("3,5"), each piece after the pipe was read empty; exits 3 when a piece
// is not read within 10 s (a reader that stopped reading).
constexpr char kPiecewiseWriter[] = R"(
import fcntl, os, struct, sys, termios, time
data = sys.argv[1].encode('latin-1')
cuts = [int(c) for c in sys.argv[2].split(',') if c] + [len(data)]
start = 0
for end in cuts:
    os.write(1, data[start:end])
    start = end
    limit = time.monotonic() + 10
    while struct.unpack('i', fcntl.ioctl(1, termios.FIONREAD, b'\0\0\0\0'))[0] > 0:
        if time.monotonic() > limit:
            sys.exit(3)
        time.sleep(0.0002)
)";

struct Read {
  int status;
  std::string line, tail;
};

Read run_piecewise(const std::string &output, const std::vector<size_t> &cuts, size_t line_size,
                   size_t tail_size) {
  std::string cut_text;
  for (size_t c : cuts)
    cut_text += (cut_text.empty() ? "" : ",") + std::to_string(c);
  const char *argv[] = {"/usr/bin/python3", "-c",   kPiecewiseWriter, output.c_str(),
                        cut_text.c_str(),   nullptr};
  std::vector<char> line(line_size, '\0'), tail(tail_size, '\0');
  child_io io{};
  io.output = line.data();
  io.output_size = line.size();
  io.tail = tail.data();
  io.tail_size = tail.size();
  Read r;
  r.status = child_run(argv, &io);
  r.line = line.data();
  r.tail = tail.data();
  return r;
}

// Regression guard: a reader that stopped at a read of one byte (or took
// its first piece for the whole output) kept a child's output only up to
// there; the suite fed every output in one piece and never saw it.
TEST(ChildOutput, FirstLineAndTailWhateverTheReadsAre) {
  struct Case {
    const char *name;
    std::string output;
    size_t line_size, tail_size;
    std::string line, tail;
  };
  const Case cases[] = {
      {"line and tail", "first line\nsecond\ntail", 64, 16, "first line\n", "tail"},
      {"one line ending", "192.168.1.20\n", 32, 16, "192.168.1.20\n", ""},
      {"no line end", "(3) URL using bad", 64, 8, "(3) URL using bad", "ing bad"},
      {"line cut by its buffer", "abcdefgh\nrest", 5, 16, "abcd", "rest"},
      {"a single byte", "x", 8, 8, "x", "x"},
  };
  for (const Case &c : cases) {
    std::vector<std::vector<size_t>> splits{{}};
    std::vector<size_t> bytes;
    for (size_t k = 1; k < c.output.size(); ++k) {
      bytes.push_back(k);
      splits.push_back({k});
    }
    if (!bytes.empty())
      splits.push_back(bytes);
    for (const std::vector<size_t> &cuts : splits) {
      SCOPED_TRACE(std::string(c.name) + " / " +
                   (cuts.size() > 1 ? "one byte a read"
                    : cuts.empty()  ? "whole"
                                    : "split at " + std::to_string(cuts[0])));
      const Read r = run_piecewise(c.output, cuts, c.line_size, c.tail_size);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.line, c.line);
      EXPECT_EQ(r.tail, c.tail);
    }
  }
}

}  // namespace
