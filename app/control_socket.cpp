// Control socket: the listening socket and the thread "control" that serves
// it. See control_socket.h for the protocol.
//
// The thread never blocks: every client descriptor is non-blocking and one
// poll() waits for all of them with a 100 ms tick for the deadlines. It takes
// no lock of a hot path; building an answer reads counters and copies the
// tag table under that table's own short lock.
#include "app/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/status_view.h"
#include "base/debug_print.h"
#include "base/pause.h"
#include "link/transmit.h"

namespace {

enum client_state { FREE, READING, WRITING };

struct control_client {
  int fd = -1;
  client_state state = FREE;
  char request[kControlRequestMax + 1] = {};
  int len = 0;
  int64_t deadline_ms = 0;
  std::string answer;
  size_t sent = 0;
};

control_client g_clients[kControlClients];  // "control" only

// Answers built in the current second ("control" only).
int64_t g_budget_second = 0;
int g_budget_used = 0;

// Connections taken in the current 100 ms tick ("control" only). Beyond
// kControlAcceptsPerTick the listener is not polled until the next tick, so
// a flood of connections waits in the kernel's backlog instead of costing
// the station processor time.
int64_t g_accept_tick = 0;
int g_accepted = 0;

void close_client(control_client &c) {
  if (c.fd >= 0)
    (void)close(c.fd);
  c.fd = -1;
  c.state = FREE;
  c.len = 0;
  c.answer.clear();
  c.answer.shrink_to_fit();
  c.sent = 0;
}

// Starts sending `text` and then closing.
void start_answer(control_client &c, const std::string &text) {
  c.answer = text;
  c.sent = 0;
  c.state = WRITING;
  c.deadline_ms = monotonic_ms() + kControlAnswerMs;
}

// Sends what the socket takes now. Returns false once the client is done
// (all sent, or it went away).
bool send_some(control_client &c) {
  while (c.sent < c.answer.size()) {
    ssize_t n = send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

bool budget_left() {
  int64_t second = monotonic_ms() / 1000;
  if (second != g_budget_second) {
    g_budget_second = second;
    g_budget_used = 0;
  }
  if (g_budget_used >= kControlAnswersPerSecond)
    return false;
  ++g_budget_used;
  return true;
}

// Reads what came; answers once a line is complete or the line is refused.
void read_some(control_client &c) {
  for (;;) {
    ssize_t n = recv(c.fd, c.request + c.len, static_cast<size_t>(kControlRequestMax - c.len), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    if (n <= 0) {
      close_client(c);  // gone before the request was complete
      return;
    }
    int from = c.len;
    c.len += static_cast<int>(n);
    for (int i = from; i < c.len; ++i) {
      if (c.request[i] != '\n')
        continue;
      c.request[i] = '\0';
      if (i > 0 && c.request[i - 1] == '\r')
        c.request[i - 1] = '\0';
      std::string answer;
      if (!budget_left()) {
        answer = "error: busy, try again\n";
      } else {
        (void)control_answer(c.request, answer);
      }
      start_answer(c, answer);
      return;
    }
    if (c.len >= kControlRequestMax) {
      start_answer(c, "error: request too long\n");
      return;
    }
  }
}

// True when more connections may be taken in this tick.
bool accept_budget_left() {
  int64_t tick = monotonic_ms() / 100;
  if (tick != g_accept_tick) {
    g_accept_tick = tick;
    g_accepted = 0;
  }
  return g_accepted < kControlAcceptsPerTick;
}

void accept_clients(int listener) {
  while (accept_budget_left()) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;  // EAGAIN: no more waiting; any other error: next tick
    ++g_accepted;
    control_client *slot = nullptr;
    for (auto &c : g_clients) {
      if (c.state == FREE) {
        slot = &c;
        break;
      }
    }
    if (slot == nullptr) {
      static const char kBusy[] = "error: busy, too many clients\n";
      (void)send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      (void)close(fd);
      continue;
    }
    slot->fd = fd;
    slot->state = READING;
    slot->len = 0;
    memset(slot->request, 0, sizeof slot->request);
    slot->deadline_ms = monotonic_ms() + kControlRequestMs;
  }
}

}  // namespace

int control_answer(const char *request, std::string &out) {
  out.clear();
  if (request == nullptr)
    request = "";
  for (const char *p = request; *p != '\0'; ++p) {
    auto ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch >= 0x7f) {
      out = "error: malformed request\n";
      return -1;
    }
  }
  if (strcmp(request, "status") == 0) {
    status_view_text(out);
  } else if (strcmp(request, "status --json") == 0) {
    status_view_json(out);
  } else if (strcmp(request, "tags") == 0) {
    tags_view_text(out);
  } else if (strcmp(request, "tags --json") == 0) {
    tags_view_json(out);
  } else {
    out = "error: unknown request (status, status --json, tags, tags --json)\n";
    return -1;
  }
  return 0;
}

int control_socket_open(const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  char temp[sizeof addr.sun_path];
  if (path == nullptr || strlen(path) >= sizeof addr.sun_path ||
      snprintf(temp, sizeof temp, "%s.%d", path, static_cast<int>(getpid())) >=
          static_cast<int>(sizeof temp)) {
    station_log("control socket %s: path too long\n", path != nullptr ? path : "");
    return -1;
  }
  struct stat st {};
  if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
    station_log("control socket %s: exists and is not a socket, not replaced\n", path);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    station_log("control socket %s: socket: %s\n", path, strerror(errno));
    return -1;
  }
  (void)unlink(temp);
  (void)snprintf(addr.sun_path, sizeof addr.sun_path, "%s", temp);
  // Bound under a temporary name, narrowed to the owner, then renamed: the
  // socket is never reachable at `path` with wider permissions. The
  // narrowing never follows a link that replaced the socket meanwhile.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      fchmodat(AT_FDCWD, temp, 0600, AT_SYMLINK_NOFOLLOW) != 0 || listen(fd, 32) != 0 ||
      rename(temp, path) != 0) {
    station_log("control socket %s: %s\n", path, strerror(errno));
    (void)unlink(temp);
    (void)close(fd);
    return -1;
  }
  station_log("control socket %s: listening\n", path);
  return fd;
}

void *thread_control(void *arg) {
  (void)prctl(PR_SET_NAME, "control", 0, 0, 0);
  const int listener = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  pollfd fds[kControlClients + 1];
  control_client *owner[kControlClients + 1];
  for (;;) {
    int n = 0;
    // Without accept budget the listener is left out: poll() then only
    // serves the clients and the tick ends the wait.
    fds[n] = pollfd{accept_budget_left() ? listener : -1, POLLIN, 0};
    owner[n++] = nullptr;
    for (auto &c : g_clients) {
      if (c.state == FREE)
        continue;
      fds[n] = pollfd{c.fd, static_cast<short>(c.state == READING ? POLLIN : POLLOUT), 0};
      owner[n++] = &c;
    }
    int ready = poll(fds, static_cast<nfds_t>(n), 100);
    if (ready < 0 && errno != EINTR) {
      station_log("control socket: poll: %s\n", strerror(errno));
      pause_ms(1000);
      continue;
    }
    for (int i = 1; i < n && ready > 0; ++i) {
      control_client &c = *owner[i];
      if (fds[i].revents == 0)
        continue;
      if (c.state == READING)
        read_some(c);
      if (c.state == WRITING && !send_some(c))
        close_client(c);
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0)
      accept_clients(listener);
    const int64_t now = monotonic_ms();
    for (auto &c : g_clients) {
      if (c.state == FREE || now < c.deadline_ms)
        continue;
      if (c.state == READING) {
        start_answer(c, "error: request too slow\n");
        if (!send_some(c))
          close_client(c);
      } else {
        close_client(c);  // it does not take its answer
      }
    }
  }
}
