// The uplink journal in a process of its own, to be killed: the station's
// buffer module on real files, a sender standing in for the MQTT library,
// and the link hooks and confirmations called as the library's callbacks
// would. Used by tests/system/95_fault_journal_crash_test.cpp.
//
//   uplink_journal_driver write <dir> <count> <block> <report>
//     Blocks of <block> messages "m<i>": even blocks while the link is down
//     (kept, flushed by the "uplink" thread), odd ones with the link up (the
//     kept ones go out and are confirmed, then each new one is sent and
//     confirmed, every seventh left unconfirmed when the link drops again).
//     Segments of 1 KiB, so that segments are made and deleted all along.
//     The report file (appended to, one write per line, in program order;
//     the buffer's log goes to standard output):
//       "kept i"        after the buffer took message i
//       "confirming i"  before its confirmation is handed to the buffer
//       "confirmed i"   after the buffer took the confirmation
//       "end"           when everything ran
//   uplink_journal_driver check <dir> <report>
//     The next start after the writer was killed: reads the journal back,
//     sends and confirms everything, publishes one more and sees it sent,
//     and checks against the writer's report that no kept message is lost,
//     no confirmed one is sent again, none twice, in order, none unknown.
//     Prints one line of figures; exit status 0 when all hold. With "power"
//     (the state a power cut left) a confirmed message may come again once:
//     allowed, and listed ("resent-confirmed: i ...") for the caller to bound.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloud/uplink_buffer.h"

namespace {

using namespace std::chrono_literals;

constexpr char kTopic[] = "iot/10045/message/report";
constexpr uint32_t kSegmentBytes = 1024;

std::mutex g_mu;
std::condition_variable g_cv;
std::map<int, uint64_t> g_seq_of;  // message number -> sequence number of its last send
std::vector<int> g_sent;           // message numbers in the order sent
bool g_confirm_at_once = false;

int number_of(const char *payload, int len) {
  std::string p(payload, static_cast<size_t>(len));
  return p.size() > 1 && p[0] == 'm' ? static_cast<int>(strtol(p.c_str() + 1, nullptr, 10)) : -1;
}

int sender(uint64_t seq, const char *, int, const char *payload, int len, MQTTAsync_token *token) {
  const int i = number_of(payload, len);
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_seq_of[i] = seq;
    g_sent.push_back(i);
  }
  g_cv.notify_all();
  if (token != nullptr)
    *token = static_cast<MQTTAsync_token>(seq);
  if (g_confirm_at_once)
    uplink_buffer_delivered(seq);
  return 0;
}

int g_report = -1;

void say(const char *what, int i) {
  char line[64];
  const int n = i < 0 ? snprintf(line, sizeof line, "%s\n", what)
                      : snprintf(line, sizeof line, "%s %d\n", what, i);
  if (write(g_report, line, static_cast<size_t>(n)) != n)
    _exit(4);
}

void publish(int i) {
  char p[16];
  const int n = snprintf(p, sizeof p, "m%d", i);
  if (uplink_buffer_publish(kTopic, 2, p, n, nullptr) != 0) {
    fprintf(stderr, "driver: publish %d refused\n", i);
    _exit(3);
  }
}

// Waits until message i was sent; its sequence number.
uint64_t wait_sent(int i) {
  std::unique_lock<std::mutex> lock(g_mu);
  if (!g_cv.wait_for(lock, 10s, [&] { return g_seq_of.count(i) != 0; })) {
    fprintf(stderr, "driver: message %d never sent\n", i);
    _exit(3);
  }
  return g_seq_of[i];
}

void confirm(int i) {
  const uint64_t seq = wait_sent(i);
  say("confirming", i);
  uplink_buffer_delivered(seq);
  say("confirmed", i);
}

int run_write(const char *dir, int count, int block, const char *report) {
  g_report = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_report < 0)
    return 2;
  uplink_buffer_set_sender(sender);
  if (uplink_buffer_start(dir, kUplinkBufferMax, kSegmentBytes) != 0)
    return 2;
  std::vector<int> waiting;  // kept, not confirmed
  int i = 0;
  for (int b = 0; i < count; ++b) {
    if (b % 2 == 0) {
      for (int k = 0; k < block && i < count; ++k, ++i) {
        publish(i);
        say("kept", i);
        waiting.push_back(i);
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_seq_of.clear();
    }
    uplink_buffer_link_up();
    for (int w : waiting)
      confirm(w);
    waiting.clear();
    for (int k = 0; k < block && i < count; ++k, ++i) {
      publish(i);
      say("kept", i);
      if (i % 7 == 0)
        waiting.push_back(i);
      else
        confirm(i);
    }
    uplink_buffer_link_down();
  }
  uplink_buffer_stop();
  say("end", -1);
  return 0;
}

int run_check(const char *dir, const char *report, bool power) {
  std::set<int> kept, confirming, confirmed;
  std::ifstream in(report);
  std::string word;
  int n = 0;
  while (in >> word && (word == "end" || in >> n)) {
    if (word == "kept")
      kept.insert(n);
    else if (word == "confirming")
      confirming.insert(n);
    else if (word == "confirmed")
      confirmed.insert(n);
  }
  uplink_buffer_set_sender(sender);
  g_confirm_at_once = true;
  if (uplink_buffer_start(dir, kUplinkBufferMax, kSegmentBytes) != 0) {
    printf("check: the buffer did not start\n");
    return 1;
  }
  const uint32_t from_before = uplink_buffer_buffered();
  uplink_buffer_link_up();
  constexpr int kServed = 999999;
  {
    std::unique_lock<std::mutex> lock(g_mu);
    (void)g_cv.wait_for(lock, 10s, [&] { return g_sent.size() >= from_before; });
  }
  publish(kServed);
  bool served = false;
  {
    std::unique_lock<std::mutex> lock(g_mu);
    served = g_cv.wait_for(lock, 10s, [&] { return g_seq_of.count(kServed) != 0; });
  }
  uplink_buffer_stop();
  std::vector<int> sent;
  {
    std::lock_guard<std::mutex> g(g_mu);
    sent = g_sent;
  }
  if (!sent.empty() && sent.back() == kServed)
    sent.pop_back();
  const int next = kept.empty() ? 0 : *kept.rbegin() + 1;  // journaled, maybe not reported
  std::set<int> seen;
  int dup = 0, disorder = 0, unknown = 0, resent_confirmed = 0, lost = 0, prev = -1;
  for (int s : sent) {
    if (!seen.insert(s).second)
      ++dup;
    if (s < prev)
      ++disorder;
    prev = s;
    if (kept.count(s) == 0 && s != next)
      ++unknown;
    if (confirmed.count(s) != 0)
      ++resent_confirmed;
  }
  int open_confirmations = 0;  // confirmation under way at the kill: either way is right
  for (int k : kept) {
    const bool in_flight = confirming.count(k) != 0 && confirmed.count(k) == 0;
    open_confirmations += in_flight ? 1 : 0;
    if (confirmed.count(k) == 0 && !in_flight && seen.count(k) == 0)
      ++lost;
  }
  // After a power cut a confirmation that had not reached storage costs a
  // second copy: allowed here, listed for the caller to bound.
  const bool ok = served && dup == 0 && disorder == 0 && unknown == 0 &&
                  (power || resent_confirmed == 0) && lost == 0;
  if (power) {
    printf("resent-confirmed:");
    for (int s : sent) {
      if (confirmed.count(s) != 0)
        printf(" %d", s);
    }
    printf("\n");
  }
  printf(
      "check: kept %zu confirmed %zu from-before %u sent %zu lost %d resent-confirmed %d "
      "twice %d out-of-order %d unknown %d open-confirmation %d served %d: %s\n",
      kept.size(), confirmed.size(), from_before, sent.size(), lost, resent_confirmed, dup,
      disorder, unknown, open_confirmations, served ? 1 : 0, ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "write") == 0)
    return run_write(argv[2], static_cast<int>(strtol(argv[3], nullptr, 10)),
                     static_cast<int>(strtol(argv[4], nullptr, 10)), argv[5]);
  if (argc == 4 && strcmp(argv[1], "check") == 0)
    return run_check(argv[2], argv[3], false);
  if (argc == 5 && strcmp(argv[1], "check") == 0 && strcmp(argv[4], "power") == 0)
    return run_check(argv[2], argv[3], true);
  fprintf(stderr,
          "usage: %s write <dir> <count> <block> <report>\n"
          "       %s check <dir> <report> [power]\n",
          argv[0], argv[0]);
  return 2;
}
