// Test fixture around the virtual radio module. See vradio_fixture.h.
#include "system/harness/vradio_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace ts_test {

// Needs seven words separated by blanks, followed by optional key=value words. "12 3400 rx send
// head ok a1b2 n=5" gives seq 12, hex "a1b2" and fields["n"] "5". When a column is missing or a
// number does not parse, `out` stays as it was.
bool parse_vradio_line(const std::string &text, VradioFrame *out) {
  std::istringstream in(text);
  VradioFrame f;
  if (!(in >> f.seq >> f.t_us >> f.dir >> f.line >> f.kind >> f.status >> f.hex))
    return false;
  for (std::string kv; in >> kv;) {
    // Splits at the first '=', so a value may contain more of them; words without one are ignored.
    auto eq = kv.find('=');
    if (eq == std::string::npos)
      continue;
    f.fields[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  f.text = text;
  *out = std::move(f);
  return true;
}

// Empty input becomes "-", because an empty column would vanish between the blanks that
// parse_vradio_line() splits on. The byte 0x0a becomes "0a".
std::string vradio_hex(const std::vector<uint8_t> &bytes) {
  if (bytes.empty())
    return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

Vradio::~Vradio() {
  stop();
}

bool Vradio::start(const std::vector<std::string> &extra_args) {
  if (dir().empty())
    return false;
  // VRADIO_BIN, when set, replaces the binary from the build folder.
  const char *env_bin = getenv("VRADIO_BIN");
  std::string bin = env_bin != nullptr ? env_bin : TAGSTATION_BINARY_DIR "/tools/vradio/vradio";
  std::vector<std::string> argv = {bin, "--dir", dir()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (!child_.start(argv, {}, output_path()))
    return false;
  // A running process is not enough: the three line paths, the control socket and the ready
  // message must all be there within five seconds. After a timeout the child keeps running until
  // stop().
  return wait_until(
      [&] {
        return file_exists(send_path()) && file_exists(data_path()) && file_exists(back_path()) &&
               file_exists(control_path()) &&
               read_file(output_path()).find("vradio ready") != std::string::npos;
      },
      std::chrono::seconds(5));
}

// Resetting sock_ makes a repeated call harmless and lets a later command() open a new connection.
void Vradio::stop() {
  if (sock_ >= 0) {
    (void)close(sock_);
    sock_ = -1;
  }
  if (child_.pid() > 0 && child_.running())
    child_.kill_now();
}

// Connects on first use and keeps the socket for later calls. Lines before the final "ok" go to
// `reply`, as does an "err" line, while "ok" itself is left out.
bool Vradio::command(const std::string &line, std::vector<std::string> *reply) {
  if (reply != nullptr)
    reply->clear();
  if (sock_ < 0) {
    sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string path = control_path();
    if (sock_ < 0 || path.size() >= sizeof addr.sun_path)
      return false;
    // The length check above leaves room for the terminating zero that is copied along.
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(sock_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      (void)close(sock_);
      sock_ = -1;
      return false;
    }
    // Without a receive timeout a silent module would block the test forever; after five seconds
    // read() fails and the command returns false.
    struct timeval tv {
      5, 0
    };
    (void)setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string out = line + "\n";
  if (write(sock_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    return false;
  std::string buf;
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string l = buf.substr(start, nl - start);
      if (l == "ok")
        return true;
      if (l.rfind("err", 0) == 0) {
        if (reply != nullptr)
          reply->push_back(l);
        return false;
      }
      if (reply != nullptr)
        reply->push_back(l);
    }
    // Drops the lines already handled and keeps an unfinished one: after "a\no" the "o" waits for
    // the next read to complete it.
    buf.erase(0, start);
    char chunk[4096];
    ssize_t n = read(sock_, chunk, sizeof chunk);
    if (n <= 0)
      return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Reads what was added to the log since the last call. A log that does not exist yet leaves the
// cache unchanged.
void Vradio::refresh() const {
  std::ifstream in(log_path(), std::ios::binary);
  if (!in)
    return;
  in.seekg(offset_);
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Ends just past the last newline. If 100 new bytes have their last newline at index 79, offset_
  // moves on by 80 and the other 20 are read again next time. Lines that do not parse are skipped
  // for good.
  size_t start = 0;
  for (size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
    VradioFrame f;
    if (parse_vradio_line(chunk.substr(start, nl - start), &f))
      cache_.push_back(std::move(f));
  }
  offset_ += static_cast<long long>(start);  // a line still being written waits
}

std::vector<VradioFrame> Vradio::frames(uint64_t after_seq) const {
  refresh();
  std::vector<VradioFrame> out;
  for (const auto &f : cache_) {
    if (f.seq > after_seq)
      out.push_back(f);
  }
  return out;
}

// Take this value before an action and pass it to frames() or wait_frame() to see just what
// follows; 0 means that nothing has been logged.
uint64_t Vradio::last_seq() const {
  refresh();
  return cache_.empty() ? 0 : cache_.back().seq;
}

bool Vradio::wait_frame(const std::function<bool(const VradioFrame &)> &pred,
                        std::chrono::milliseconds limit, VradioFrame *out,
                        uint64_t after_seq) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Kept across rounds, so `pred` is asked about a frame no more than once.
  size_t next = 0;
  for (;;) {
    refresh();
    for (; next < cache_.size(); ++next) {
      const VradioFrame &f = cache_[next];
      if (f.seq > after_seq && pred(f)) {
        if (out != nullptr)
          *out = f;
        return true;
      }
    }
    // Tested after the scan, so even a zero limit looks at the log once.
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Vradio::wait_frame(const std::string &dir, const std::string &line, const std::string &kind,
                        const std::string &status, const std::string &hex,
                        std::chrono::milliseconds limit, VradioFrame *out,
                        uint64_t after_seq) const {
  return wait_frame(
      [&](const VradioFrame &f) {
        // An empty status or hex matches any value, while dir, line and kind must always be equal.
        return f.dir == dir && f.line == line && f.kind == kind &&
               (status.empty() || f.status == status) && (hex.empty() || f.hex == hex);
      },
      limit, out, after_seq);
}

}  // namespace ts_test
