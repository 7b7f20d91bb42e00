/*
 * Turns one stream connection into a buffer that several readers share. A background thread reads
 * bytes from the socket and cuts them into lines, and publish() stores each accepted line in a
 * ring under g_mu, updates the minute counts and the tag table in the same step, then wakes the
 * waiting readers. Readers copy lines out by their own position, so a slow one delays neither the
 * thread nor another reader. web_feed_ask() stands apart: it opens a connection of its own and
 * touches none of this shared state.
 */
#include "web/web_feed.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr int kAskWaitMs = 5000;
constexpr int kRetryMs = 1000;
constexpr int64_t kMinuteMs = 60000;

struct feed_line {
  uint64_t seq = 0;
  std::string text;
};

std::mutex g_mu;
std::condition_variable g_cv;
feed_line g_ring[kFeedLines];  // under g_mu
uint64_t g_next = 0;           // under g_mu
// Start time of the minute that a slot's count belongs to. A slot whose start doesn't match is
// stale, so old counts need no sweeping. Both arrays are used under g_mu.
int64_t g_minute_start[kFeedMinutes];
int g_minute_count[kFeedMinutes];
struct tag_seen {
  std::string version;
  std::string line;
};
std::map<std::string, tag_seen> g_tags;  // under g_mu
std::atomic<bool> g_connected{false};
std::atomic<bool> g_stop{false};
std::string g_path;
pthread_t g_thread;
bool g_started = false;
// The byte written at stop is not read back, so the read end stays readable and every later poll
// on it returns at once.
int g_stop_pipe[2] = {-1, -1};

int64_t wall_ms() {
  timespec ts{};
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int connect_socket(const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero; a longer one is refused, not cut.
  if (strlen(path) >= sizeof addr.sun_path)
    return -1;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

bool send_line(int fd, const char *request) {
  std::string line = std::string(request) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
  // process. A partial send counts as failure.
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// Counts one event in its minute (the lines that are events: not the
// stream's first line, not a loss notice).
void count_event(const std::string &text) {
  if (text.find("\"kind\":\"watching\"") != std::string::npos ||
      text.find("\"kind\":\"lost\"") != std::string::npos)
    return;
  // Rounds down to the minute: 125000 ms becomes 120000, which is slot 2. Minute 62 also lands in
  // slot 2, but its start differs, so the count restarts from zero.
  const int64_t minute = wall_ms() / kMinuteMs * kMinuteMs;
  const int slot = static_cast<int>((minute / kMinuteMs) % kFeedMinutes);
  if (g_minute_start[slot] != minute) {
    g_minute_start[slot] = minute;
    g_minute_count[slot] = 0;
  }
  ++g_minute_count[slot];
}

// A tag event's version and line, kept for the tags table.
void note_tag(const std::string &text) {
  // A cheap text test that spares lines without a serial number the JSON parse.
  if (text.find("\"sn\":") == std::string::npos)
    return;
  json_object *o = json_tokener_parse(text.c_str());
  if (o == nullptr)
    return;
  json_object *sn = nullptr, *version = nullptr, *line = nullptr;
  if (json_object_object_get_ex(o, "sn", &sn) &&
      json_object_object_get_ex(o, "version", &version) &&
      json_object_object_get_ex(o, "line", &line)) {
    const char *key = json_object_get_string(sn);
    auto it = g_tags.find(key);
    // With the table full, known tags are still updated and new ones are ignored, which bounds its
    // memory.
    if (it != g_tags.end() || g_tags.size() < static_cast<size_t>(kFeedTagsMax))
      g_tags[key] = tag_seen{json_object_get_string(version), json_object_get_string(line)};
  }
  (void)json_object_put(o);
}

void publish(std::string &&text) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    count_event(text);
    note_tag(text);
    // Sequence 512 reuses slot 0 and overwrites sequence 0; web_feed_take() works out from g_next
    // which lines are gone.
    feed_line &slot = g_ring[g_next % kFeedLines];
    slot.seq = g_next++;
    slot.text = std::move(text);
  }
  // Notified after the lock is released, so a woken reader doesn't run straight into a held mutex.
  g_cv.notify_all();
}

// Waits up to ms for the stop pipe. True when asked to stop.
bool stop_wait(int ms) {
  pollfd p{g_stop_pipe[0], POLLIN, 0};
  return poll(&p, 1, ms) > 0 || g_stop.load();
}

// One watch connection: reads lines until the station closes it or stop.
void watch_once() {
  int fd = connect_socket(g_path.c_str());
  if (fd < 0)
    return;
  if (!send_line(fd, "watch --json")) {
    (void)close(fd);
    return;
  }
  std::string pending;
  bool dropping = false;  // inside a line that is too long
  bool first = true;
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    // Stop is looked at before the data, so a busy stream can't delay the shutdown.
    if (ready < 0 || (p[1].revents & POLLIN) != 0)
      break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // A line of exactly kFeedLineMax bytes still passes. One more byte sets dropping, and the
        // rest is skipped up to the newline, so pending can't grow without bound.
        if (!dropping && pending.size() < static_cast<size_t>(kFeedLineMax))
          pending.push_back(buf[i]);
        else
          dropping = true;
        continue;
      }
      // The first line decides whether the connection counts. A refusal returns before g_connected
      // is set, so no station_gone line is published for it.
      if (first) {
        first = false;
        if (pending.rfind("error:", 0) == 0) {  // busy: try again later
          (void)close(fd);
          return;
        }
        g_connected = true;
      }
      if (!dropping && !pending.empty() && pending[0] == '{')
        publish(std::move(pending));
      pending.clear();
      dropping = false;
    }
  }
  (void)close(fd);
  // The exchange reports the loss once, and only for a connection that had delivered its first
  // line.
  if (g_connected.exchange(false))
    publish("{\"kind\":\"station_gone\"}");
}

void *thread_feed(void *) {
  (void)prctl(PR_SET_NAME, "feed", 0, 0, 0);
  while (!g_stop.load()) {
    watch_once();
    if (stop_wait(kRetryMs))
      break;
  }
  return nullptr;
}

}  // namespace

// The path and the pipe must be ready before the thread is created, because it uses both without a
// lock.
int web_feed_start(const char *path) {
  g_path = path;
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0)
    return -1;
  if (pthread_create(&g_thread, nullptr, thread_feed, nullptr) != 0)
    return -1;
  g_started = true;
  return 0;
}

void web_feed_stop() {
  if (!g_started)
    return;
  g_stop = true;
  if (write(g_stop_pipe[1], "x", 1) != 1)
    g_stop = true;  // the flag alone ends the thread at its next wake
  // Readers waiting in web_feed_take() test g_stop too, so they wake here without a new line.
  g_cv.notify_all();
  (void)pthread_join(g_thread, nullptr);
  g_started = false;
}

uint64_t web_feed_next() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_next;
}

int web_feed_take(uint64_t *pos, int wait_ms, size_t max_bytes, std::string &out) {
  std::unique_lock<std::mutex> lock(g_mu);
  if (*pos >= g_next && wait_ms > 0)
    (void)g_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                        [&] { return *pos < g_next || g_stop.load(); });
  int taken = 0;
  // With g_next at 600 the oldest line held is 88. A reader at 80 is told that 8 were lost and
  // goes on from 88.
  const uint64_t oldest = g_next > kFeedLines ? g_next - kFeedLines : 0;
  if (*pos < oldest) {
    char line[96];
    (void)snprintf(line, sizeof line,
                   "data: {\"kind\":\"lost\",\"count\":%llu,\"by\":\"page\"}\n\n",
                   static_cast<unsigned long long>(oldest - *pos));
    out += line;
    *pos = oldest;
    ++taken;
  }
  while (*pos < g_next) {
    const feed_line &l = g_ring[*pos % kFeedLines];
    // The 8 bytes are "data: " and the two newlines. The first event is appended even when it
    // exceeds max_bytes, otherwise a reader could never get past it. Text already in out counts
    // towards the limit.
    if (out.size() + l.text.size() + 8 > max_bytes && taken > 0)
      break;
    out += "data: ";
    out += l.text;
    out += "\n\n";
    ++*pos;
    ++taken;
  }
  return taken;
}

void web_feed_history_json(std::string &out) {
  std::lock_guard<std::mutex> lock(g_mu);
  const int64_t now_minute = wall_ms() / kMinuteMs * kMinuteMs;
  // The window ends with the current, unfinished minute, so it begins 59 minutes before that one.
  const int64_t first = now_minute - (kFeedMinutes - 1) * kMinuteMs;
  char head[128];
  (void)snprintf(head, sizeof head, "{\"connected\":%s,\"minute_ms\":%lld,\"minutes\":[",
                 g_connected.load() ? "true" : "false", static_cast<long long>(first));
  out = head;
  for (int i = 0; i < kFeedMinutes; ++i) {
    const int64_t minute = first + i * kMinuteMs;
    const int slot = static_cast<int>((minute / kMinuteMs) % kFeedMinutes);
    const int n = g_minute_start[slot] == minute ? g_minute_count[slot] : 0;
    if (i > 0)
      out += ',';
    out += std::to_string(n);
  }
  out += "]}\n";
}

void web_feed_tags_json(std::string &out) {
  json_object *o = json_object_new_object();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto &[sn, seen] : g_tags) {
      json_object *t = json_object_new_object();
      (void)json_object_object_add(t, "version", json_object_new_string(seen.version.c_str()));
      (void)json_object_object_add(t, "line", json_object_new_string(seen.line.c_str()));
      (void)json_object_object_add(o, sn.c_str(), t);
    }
  }
  // The text belongs to o and must be copied before o is released.
  const char *text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  out = text != nullptr ? text : "{}";
  (void)json_object_put(o);
}

int web_feed_ask(const char *path, const char *request, std::string &out) {
  out.clear();
  int fd = connect_socket(path);
  if (fd < 0) {
    out = "the station's control socket is not reachable";
    return -1;
  }
  if (!send_line(fd, request)) {
    (void)close(fd);
    out = "the station did not take the request";
    return -1;
  }
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole answer, which ends when the station closes
    // the connection.
    int ready = poll(&p, 1, kAskWaitMs);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      (void)close(fd);
      out = "no answer from the station";
      return -1;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  (void)close(fd);
  if (out.rfind("error:", 0) == 0) {
    // Strips the line ends so that the caller gets the bare reason.
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return -1;
  }
  return 0;
}
