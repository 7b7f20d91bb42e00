// Control socket: the listening socket and the thread "control" that serves
// it. See control_socket.h for the protocol.
//
// The thread never blocks: every client descriptor is non-blocking and one
// poll() waits for all of them with a 100 ms tick for the deadlines. It takes
// no lock of a hot path; building an answer reads counters and copies the
// tag table under that table's own short lock.
//
// Watchers: a client that asked "watch" keeps its slot with its own place in
// the event ring. While any watcher is connected the poll also waits on the
// ring's eventfd, which the first event after the thread announced its poll
// wakes; each pass then formats what the ring holds into the watcher's own
// buffer (bounded) and sends what the socket takes. Events are formatted
// by this module (control_watch_lines.cpp), never by their producers.
//
// The answers to request lines are built in control_requests.cpp; what the
// files share is in control_socket_internal.h.
#include "app/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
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
#include <ctime>

#include "app/control_socket_internal.h"
#include "app/status_view.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "link/transmit.h"

using namespace control_socket_internal;

namespace {

enum client_state { FREE, READING, WRITING, WATCHING };

struct control_client {
  int fd = -1;
  client_state state = FREE;
  char request[kControlRequestMax + 1] = {};
  int len = 0;
  int64_t deadline_ms = 0;
  std::string answer;  // the answer; a watcher's lines not yet sent
  size_t sent = 0;
  // A watcher's place in the event ring, the events it lost since its
  // last line about them, whether it wants JSON, and since when the event
  // at its place has been claimed but not filled (0: not stalled).
  uint64_t ring_pos = 0;
  uint64_t lost = 0;
  bool json = false;
  int64_t stalled_since_ms = 0;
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

// Watch connections now ("control" only).
int g_watching = 0;

void close_client(control_client &c) {
  if (c.state == WATCHING) {
    event_ring_leave();
    --g_watching;
  }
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

// A watch request ("watch", "watch --json"): 1 with *json set, else 0.
int watch_request(const char *request, bool *json) {
  if (strcmp(request, "watch") == 0) {
    *json = false;
    return 1;
  }
  if (strcmp(request, "watch --json") == 0) {
    *json = true;
    return 1;
  }
  return 0;
}

// Turns a client that asked to watch into a watcher: its place is the next
// event published, its first line says the stream began.
void start_watch(control_client &c, bool json) {
  if (g_watching >= kControlWatchers) {
    start_answer(c, "error: busy, too many watchers\n");
    return;
  }
  const int sndbuf = kControlWatchSocketBytes;
  (void)setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ++g_watching;
  c.state = WATCHING;
  c.json = json;
  c.lost = 0;
  c.stalled_since_ms = 0;
  c.ring_pos = event_ring_join();
  c.answer.clear();
  c.sent = 0;
  if (json) {
    json_guard o(json_object_new_object());
    if (o.get() != nullptr) {
      (void)json_object_object_add(o.get(), "kind", json_object_new_string("watching"));
      (void)json_object_object_add(o.get(), "station",
                                   json_text(status_view_serial(), strlen(status_view_serial())));
      (void)json_object_object_add(o.get(), "ring", json_object_new_int(kEventRingSize));
      (void)json_object_object_add(o.get(), "seq",
                                   json_object_new_int64(static_cast<int64_t>(c.ring_pos)));
      const char *text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
      c.answer = text != nullptr ? text : "{}";
    }
    c.answer.push_back('\n');
  } else {
    char serial[64];
    station_printable(status_view_serial(), serial, sizeof serial);
    c.answer = std::string("watching station ") + serial + "\n";
  }
}

// Moves what the ring holds for watcher c into its buffer while the buffer
// has room. A slot claimed but not filled for kEventRingStallMs is counted
// lost.
void watch_fill(control_client &c, int64_t now_ms) {
  ring_event e{};
  while (c.answer.size() - c.sent < static_cast<size_t>(kControlWatchBufferBytes)) {
    const int rc = event_ring_read(&c.ring_pos, &e, &c.lost);
    if (rc == -1) {
      if (c.stalled_since_ms == 0)
        c.stalled_since_ms = now_ms;
      if (now_ms - c.stalled_since_ms < kEventRingStallMs)
        break;
      event_ring_skip(&c.ring_pos, &c.lost);
      c.stalled_since_ms = 0;
      continue;
    }
    c.stalled_since_ms = 0;
    if (c.lost > 0) {
      control_watch_lost_line(c.lost, c.json, c.answer);
      c.lost = 0;
    }
    if (rc == 0)
      break;
    control_watch_line(e, c.json, c.answer);
  }
}

// Sends what the watcher's socket takes now. Returns false once the
// watcher went away.
bool watch_send(control_client &c) {
  if (!send_some(c) && c.sent < c.answer.size())
    return false;
  if (c.sent == c.answer.size()) {
    c.answer.clear();
    c.sent = 0;
  } else if (c.sent >= static_cast<size_t>(kControlWatchBufferBytes)) {
    c.answer.erase(0, c.sent);
    c.sent = 0;
  }
  return true;
}

// A watcher's socket is readable: anything it sends is ignored; end of
// file or an error ends the watch. Returns false once it went away.
bool watch_drain(control_client &c) {
  char scratch[256];
  for (;;) {
    ssize_t n = recv(c.fd, scratch, sizeof scratch, 0);
    if (n > 0)
      continue;
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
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
      bool json = false;
      if (!budget_left()) {
        answer = "error: busy, try again\n";
      } else if (watch_request(c.request, &json) != 0) {
        start_watch(c, json);
        return;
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
  // With control_socket_group set, that group may use the socket too (the
  // technician's page runs in it); its id is looked up before anything is
  // made, so an unknown group leaves no socket behind.
  const char *group = g_settings.control_socket_group;
  gid_t gid = static_cast<gid_t>(-1);
  if (group[0] != '\0') {
    struct group gr {};
    struct group *found = nullptr;
    char buf[4096];
    if (getgrnam_r(group, &gr, buf, sizeof buf, &found) != 0 || found == nullptr) {
      station_log("control socket %s: group %s unknown\n", path, group);
      return -1;
    }
    gid = gr.gr_gid;
  }
  const mode_t mode = group[0] != '\0' ? 0660 : 0600;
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
  // Bound under a temporary name, narrowed to the owner (and the group,
  // when one is set), then renamed: the socket is never reachable at `path`
  // with wider permissions. Neither step follows a link that replaced the
  // socket meanwhile.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      fchmodat(AT_FDCWD, temp, 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
      (gid != static_cast<gid_t>(-1) &&
       (fchownat(AT_FDCWD, temp, static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        fchmodat(AT_FDCWD, temp, mode, AT_SYMLINK_NOFOLLOW) != 0)) ||
      listen(fd, 32) != 0 || rename(temp, path) != 0) {
    station_log("control socket %s: %s\n", path, strerror(errno));
    (void)unlink(temp);
    (void)close(fd);
    return -1;
  }
  station_log("control socket %s: listening\n", path);
  return fd;
}

// The poll entries of the clients in use, from fds[n] on (owner[] names
// each one's client); lowers *timeout_ms while a watcher has events waiting
// or a stalled watcher's time comes. Returns the new count of entries.
static int add_client_polls(pollfd *fds, control_client **owner, int n, int *timeout_ms) {
  for (auto &c : g_clients) {
    if (c.state == FREE)
      continue;
    short events = c.state == READING ? POLLIN : POLLOUT;
    if (c.state == WATCHING) {
      events = c.sent < c.answer.size() ? POLLIN | POLLOUT : POLLIN;
      // Events waiting and room for them: no sleep. A stalled slot is
      // looked at again when its time is up.
      const bool room = c.answer.size() - c.sent < static_cast<size_t>(kControlWatchBufferBytes);
      if (room && event_ring_pending(c.ring_pos))
        *timeout_ms = 0;
      else if (room && c.stalled_since_ms != 0 && *timeout_ms > 10)
        *timeout_ms = 10;
    }
    fds[n] = pollfd{c.fd, events, 0};
    owner[n++] = &c;
  }
  return n;
}

// Serves the clients of fds[first..n) after poll() returned ready: reads
// requests, sends answers and watched events, closes what hung up.
static void serve_clients(const pollfd *fds, control_client *const *owner, int first, int n,
                          int ready, int64_t now) {
  for (int i = first; i < n; ++i) {
    control_client &c = *owner[i];
    if (c.state == WATCHING) {
      const short got = ready > 0 ? fds[i].revents : 0;
      if ((got & (POLLHUP | POLLERR | POLLNVAL)) != 0 || ((got & POLLIN) != 0 && !watch_drain(c))) {
        close_client(c);
        continue;
      }
      watch_fill(c, now);
      if (!watch_send(c))
        close_client(c);
      continue;
    }
    if (ready <= 0 || fds[i].revents == 0)
      continue;
    if (c.state == READING)
      read_some(c);
    if (c.state == WATCHING) {
      watch_fill(c, now);
      if (!watch_send(c))
        close_client(c);
      continue;
    }
    if (c.state == WRITING && !send_some(c))
      close_client(c);
  }
}

// Ends what is past its deadline: a request too slow gets its error answer,
// a client that does not take its answer is closed.
static void end_late_clients(int64_t now) {
  for (auto &c : g_clients) {
    if (c.state == FREE || c.state == WATCHING || now < c.deadline_ms)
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

void *thread_control(void *arg) {
  (void)prctl(PR_SET_NAME, "control", 0, 0, 0);
  const int listener = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const int wake_fd = event_ring_wake_fd();
  pollfd fds[kControlClients + 2];
  control_client *owner[kControlClients + 2];
  for (;;) {
    int n = 0;
    // Without accept budget the listener is left out: poll() then only
    // serves the clients and the tick ends the wait.
    fds[n] = pollfd{accept_budget_left() ? listener : -1, POLLIN, 0};
    owner[n++] = nullptr;
    // The ring's eventfd, while anybody watches.
    fds[n] = pollfd{g_watching > 0 ? wake_fd : -1, POLLIN, 0};
    owner[n++] = nullptr;
    const int first_client = n;
    int timeout_ms = 100;
    if (g_watching > 0)
      event_ring_sleep_begin();
    n = add_client_polls(fds, owner, n, &timeout_ms);
    int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (g_watching > 0)
      event_ring_sleep_end();
    if (ready < 0 && errno != EINTR) {
      station_log("control socket: poll: %s\n", strerror(errno));
      pause_ms(1000);
      continue;
    }
    const int64_t now = monotonic_ms();
    serve_clients(fds, owner, first_client, n, ready, now);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0)
      accept_clients(listener);
    end_late_clients(now);
  }
}
