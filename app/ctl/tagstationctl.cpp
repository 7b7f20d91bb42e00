// tagstationctl: the technician's client of the station's control socket.
//
//   tagstationctl [-s SOCKET | -c SETTINGS] status [--json]
//   tagstationctl [-s SOCKET | -c SETTINGS] tags [--json]
//
// The socket is the one given with -s, otherwise the control_socket of the
// settings file given with -c, named by TAGSTATION_CONFIG, or
// /etc/tagstation.conf (read with the station's own parser). It sends one
// request line, prints the answer as it comes and exits 0; an answer that is
// an error line goes to standard error with exit status 1; a usage error,
// settings problem or connection failure exits 2. Every request is read-only.
#include <poll.h>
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
  (void)fprintf(stderr,
                "usage: tagstationctl [-s SOCKET | -c SETTINGS] status [--json]\n"
                "       tagstationctl [-s SOCKET | -c SETTINGS] tags [--json]\n");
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

int ask(const std::string &path, const std::string &request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    (void)fprintf(stderr, "tagstationctl: socket path too long: %s\n", path.c_str());
    return 2;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  FdGuard held(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = held.get();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    (void)fprintf(stderr, "tagstationctl: cannot reach the station at %s: %s\n", path.c_str(),
                  strerror(errno));
    return 2;
  }
  const std::string line = request + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    (void)fprintf(stderr, "tagstationctl: cannot send the request: %s\n", strerror(errno));
    return 2;
  }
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
  bool json = false;
  if (i < argc && strcmp(argv[i], "--json") == 0) {
    json = true;
    ++i;
  }
  if (i != argc || (what != "status" && what != "tags"))
    return usage();
  if (socket_path.empty() && !socket_from_settings(settings, &socket_path))
    return 2;
  return ask(socket_path, json ? what + " --json" : what);
}
