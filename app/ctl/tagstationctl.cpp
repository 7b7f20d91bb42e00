// tagstationctl: the technician's client of the station's control socket.
//
//   tagstationctl [-s SOCKET | -c SETTINGS] status [--json]
//   tagstationctl [-s SOCKET | -c SETTINGS] tags [--json] [--since N[s|m|h|d]]
//                                                [--sort heard|battery]
//   tagstationctl [-s SOCKET | -c SETTINGS] watch [--json]
//
// The socket is the one given with -s, otherwise the control_socket of the
// settings file given with -c, named by TAGSTATION_CONFIG, or
// /etc/tagstation.conf (read with the station's own parser). It sends one
// request line, prints the answer as it comes and exits 0; an answer that is
// an error line goes to standard error with exit status 1; a usage error,
// settings problem or connection failure exits 2. Every request is read-only.
//
// watch streams: every line the station sends is written to standard output
// as it comes (no buffering, so a terminal, a pipe or tmux shows it at
// once), until Ctrl-C (SIGINT) or SIGTERM, which end it with exit status 0;
// the station ending the stream exits 2, standard output closed exits 0.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/raii.h"
#include "base/settings.h"

namespace {

constexpr int kAnswerWaitMs = 10000;

int usage() {
  (void)fprintf(
      stderr,
      "usage: tagstationctl [-s SOCKET | -c SETTINGS] status [--json]\n"
      "       tagstationctl [-s SOCKET | -c SETTINGS] tags [--json] [--since N[s|m|h|d]]\n"
      "                                                    [--sort heard|battery]\n"
      "       tagstationctl [-s SOCKET | -c SETTINGS] watch [--json]\n");
  return 2;
}

// The socket path from the settings file (null: the station's default
// choice). Returns false after printing why.
bool socket_from_settings(const char *settings, std::string *path) {
  char err[1024] = {};
  if (settings_load(settings, err, sizeof err) != 0) {
    (void)fprintf(stderr, "tagstationctl: %s\n", err);
    return false;
  }
  if (g_settings.control_socket[0] == '\0') {
    (void)fprintf(stderr, "tagstationctl: the control socket is off (no control_socket in %s)\n",
                  settings != nullptr ? settings : "the settings file");
    return false;
  }
  *path = g_settings.control_socket;
  return true;
}

// Connects to the station and sends the request line. Returns the
// descriptor, or -1 after printing why.
int open_request(const std::string &path, const std::string &request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    (void)fprintf(stderr, "tagstationctl: socket path too long: %s\n", path.c_str());
    return 2;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_guard held(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = held.get();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    (void)fprintf(stderr, "tagstationctl: cannot reach the station at %s: %s\n", path.c_str(),
                  strerror(errno));
    return -1;
  }
  const std::string line = request + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    (void)fprintf(stderr, "tagstationctl: cannot send the request: %s\n", strerror(errno));
    return -1;
  }
  return held.release();
}

int ask(const std::string &path, const std::string &request) {
  fd_guard held(open_request(path, request));
  const int fd = held.get();
  if (fd < 0)
    return 2;
  std::string answer;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kAnswerWaitMs);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      (void)fprintf(stderr, "tagstationctl: no answer from the station\n");
      return 2;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    answer.append(buf, static_cast<size_t>(n));
  }
  held.reset();
  if (answer.rfind("error:", 0) == 0) {
    (void)fputs(answer.c_str(), stderr);
    return 1;
  }
  (void)fwrite(answer.data(), 1, answer.size(), stdout);
  return 0;
}

// Ctrl-C or SIGTERM ends a watch at once, even while a write to a stopped
// terminal (Ctrl-S) waits: nothing is left to tidy that the exit does not.
void on_stop(int) {
  _exit(0);
}

// Writes all of buf to standard output. False when it is closed.
bool write_out(const char *buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, buf, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The live stream: copies what the station sends to standard output until
// a stop signal, the end of the stream or of standard output.
int watch(const std::string &path, const std::string &request) {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  (void)sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGINT, &sa, nullptr);
  (void)sigaction(SIGTERM, &sa, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);  // a closed standard output ends the watch (write fails)
  fd_guard held(open_request(path, request));
  const int fd = held.get();
  if (fd < 0)
    return 2;
  // The stream's first bytes, while they may still be the start of an
  // error line: the station's answer comes in pieces of any size (one
  // byte at a time included), so it is told from the stream only by its
  // bytes, never by the size of a read.
  static constexpr char kError[] = "error:";
  constexpr size_t kErrorLen = sizeof kError - 1;
  bool first = true;
  std::string head;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0) {
      (void)fprintf(stderr, "tagstationctl: poll: %s\n", strerror(errno));
      return 2;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (first && head.size() >= kErrorLen) {
        (void)fwrite(head.data(), 1, head.size(), stderr);  // an error line without its end
        return 1;
      }
      if (!head.empty() && !write_out(head.data(), head.size()))
        return 0;
      (void)fprintf(stderr, "tagstationctl: the station ended the watch\n");
      return 2;
    }
    if (!first) {
      if (!write_out(buf, static_cast<size_t>(n)))
        return 0;
      continue;
    }
    head.append(buf, static_cast<size_t>(n));
    const size_t k = head.size() < kErrorLen ? head.size() : kErrorLen;
    if (memcmp(head.data(), kError, k) == 0) {
      // An error line (or still maybe one): whole, to standard error.
      const size_t end = head.find('\n');
      if (k < kErrorLen || end == std::string::npos)
        continue;
      (void)fwrite(head.data(), 1, end + 1, stderr);
      return 1;
    }
    first = false;
    const bool out_ok = write_out(head.data(), head.size());
    head.clear();
    if (!out_ok)
      return 0;
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket_path;
  const char *settings = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      settings = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc)
    return usage();
  const std::string what = argv[i++];
  if (what != "status" && what != "tags" && what != "watch")
    return usage();
  // The options go to the station as given; it checks their values.
  std::string request = what;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--json") {
      request += " --json";
    } else if (what == "tags" && (option == "--since" || option == "--sort") && i + 1 < argc) {
      request += " " + option + " " + argv[++i];
    } else {
      return usage();
    }
  }
  if (socket_path.empty() && !socket_from_settings(settings, &socket_path))
    return 2;
  return what == "watch" ? watch(socket_path, request) : ask(socket_path, request);
}
