// The durable uplink buffer without a broker: a recording sender stands in
// for the MQTT library, and the tests call the link hooks and delivery
// outcomes the library's callbacks would. Real journal files in a temporary
// working folder: order across a link drop and a reopen, the limit and the
// pacing of its log lines, torn and damaged tails, damage inside a segment,
// odd entries in the folder, a segment cut short by someone else, the
// journal's size under long traffic, and the message set aside after lost
// connections.
#include "cloud/uplink_buffer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/station_fixture.h"

using namespace std::chrono_literals;

namespace {

struct sent_message {
  uint64_t seq;
  std::string topic;
  int qos;
  std::string payload;
};

std::mutex g_sent_mu;
std::vector<sent_message> g_sent;
std::atomic<int> g_fail_next{0};             // this many sends fail
std::atomic<bool> g_confirm_at_once{false};  // the broker confirms during the send

int record_send(uint64_t seq, const char *topic, int qos, const char *payload, int len,
                MQTTAsync_token *token) {
  if (g_fail_next.load() > 0) {
    g_fail_next.fetch_sub(1);
    return MQTTASYNC_DISCONNECTED;
  }
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.push_back({seq, topic, qos, std::string(payload, static_cast<size_t>(len))});
  }
  if (token != nullptr)
    *token = static_cast<MQTTAsync_token>(seq);
  if (g_confirm_at_once.load())
    uplink_buffer_delivered(seq);
  return 0;
}

std::vector<sent_message> sent() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  return g_sent;
}

std::vector<std::string> sent_payloads() {
  std::vector<std::string> out;
  for (const auto &m : sent())
    out.push_back(m.payload);
  return out;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i)
    out.push_back("m" + std::to_string(i));
  return out;
}

class UplinkBuffer : public ts_test::StationFixture {
 protected:
  void SetUp() override {
    StationFixture::SetUp();
    {
      std::lock_guard<std::mutex> g(g_sent_mu);
      g_sent.clear();
    }
    g_fail_next.store(0);
    g_confirm_at_once.store(false);
    uplink_buffer_set_sender(record_send);
    dir_ = work_file("uplink");
  }
  void TearDown() override {
    uplink_buffer_stop();
    uplink_buffer_set_sender(nullptr);
    StationFixture::TearDown();
  }

  bool start(int32_t limit, uint32_t segment_bytes = 0) {
    return uplink_buffer_start(dir_.c_str(), limit, segment_bytes) == 0;
  }
  static void publish(const std::string &payload, int qos = 2) {
    ASSERT_EQ(uplink_buffer_publish("iot/10045/message/report", qos, payload.data(),
                                    static_cast<int>(payload.size()), nullptr),
              0);
  }
  static void publish_range(int from, int to) {
    for (int i = from; i < to; ++i)
      publish("m" + std::to_string(i));
  }
  static bool wait_sent(size_t n) {
    return ts_test::wait_until([&] { return sent().size() >= n; }, 5s);
  }
  static void deliver_all() {
    for (const auto &m : sent())
      uplink_buffer_delivered(m.seq);
  }
  // The segment files, oldest first, and their total size.
  std::vector<std::string> segments(long long *bytes = nullptr) const {
    std::vector<std::string> out;
    long long total = 0;
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr)
      return out;
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".jnl") {
        out.push_back(dir_ + "/" + n);
        struct stat st {};
        if (stat(out.back().c_str(), &st) == 0)
          total += st.st_size;
      }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    if (bytes != nullptr)
      *bytes = total;
    return out;
  }

  std::string dir_;
};

TEST_F(UplinkBuffer, KeptWhileDownSentFirstInOrderOnTheNextLink) {
  ASSERT_TRUE(start(100));
  publish_range(0, 5);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sent().empty()) << "nothing leaves while the link is down";
  EXPECT_EQ(uplink_buffer_buffered(), 5u);

  uplink_buffer_link_up();
  publish("new");  // published during the drain: behind the kept ones
  ASSERT_TRUE(wait_sent(6));
  auto want = numbered(0, 5);
  want.push_back("new");
  EXPECT_EQ(sent_payloads(), want);
  EXPECT_EQ(sent()[0].topic, "iot/10045/message/report");
  EXPECT_EQ(sent()[0].qos, 2);
  deliver_all();
  EXPECT_EQ(uplink_buffer_buffered(), 0u);

  // Link up and nothing waiting: sent at once by the publishing thread.
  publish("online");
  ASSERT_EQ(sent().size(), 7u);
  EXPECT_EQ(sent().back().payload, "online");
  EXPECT_EQ(uplink_buffer_dropped_total(), 0u);
}

TEST_F(UplinkBuffer, UnconfirmedWhenTheLinkDropsGoesAgainAndSurvivesAReopen) {
  ASSERT_TRUE(start(100));
  uplink_buffer_link_up();
  publish_range(0, 4);
  ASSERT_EQ(sent().size(), 4u);
  uplink_buffer_delivered(sent()[0].seq);
  uplink_buffer_delivered(sent()[2].seq);  // confirmations may come out of order
  uplink_buffer_link_down();
  publish("m4");
  EXPECT_EQ(uplink_buffer_buffered(), 3u);

  // A kill and a new start: the journal is all there is.
  uplink_buffer_stop();
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.clear();
  }
  ASSERT_TRUE(start(100));
  EXPECT_EQ(uplink_buffer_buffered(), 3u);
  EXPECT_NE(log_text().find("uplink buffer: 3 messages kept from before, limit 100"),
            std::string::npos);
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(3));
  EXPECT_EQ(sent_payloads(), (std::vector<std::string>{"m1", "m3", "m4"}));
  deliver_all();
  EXPECT_EQ(uplink_buffer_buffered(), 0u);

  uplink_buffer_stop();
  ASSERT_TRUE(start(100));
  EXPECT_EQ(uplink_buffer_buffered(), 0u) << "confirmed messages stay confirmed";
}

TEST_F(UplinkBuffer, BeyondTheLimitTheOldestIsDroppedAndCounted) {
  ASSERT_TRUE(start(3));
  publish_range(0, 10);
  EXPECT_EQ(uplink_buffer_buffered(), 3u);
  EXPECT_EQ(uplink_buffer_dropped_total(), 7u);
  const std::string log = log_text();
  // The first drop is logged, the rest counted (see the test of the pacing).
  EXPECT_EQ(ts_test::count_occurrences(log, "uplink buffer: full at 3 messages"), 1);
  EXPECT_NE(log.find("full at 3 messages, the oldest dropped, 1 dropped in total"),
            std::string::npos);
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(3));
  EXPECT_EQ(sent_payloads(), numbered(7, 10));

  // A lower limit at the next start drops the oldest kept ones at once.
  uplink_buffer_stop();
  EXPECT_NE(log_text().find("full at 3 messages, 6 more of the oldest dropped, 7 dropped in total"),
            std::string::npos)
      << "the count not yet logged, at the stop";
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.clear();
  }
  ASSERT_TRUE(start(1));
  EXPECT_EQ(uplink_buffer_buffered(), 1u);
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(sent_payloads(), numbered(9, 10));
}

// Tails a kill or a power cut can leave: a record cut short, bytes that
// never reached the disk in the middle of the last record, zeros where the
// file grew but its data was not written, a head damaged in the last record.
TEST_F(UplinkBuffer, ATornOrDamagedTailEndsTheSegmentAndTheRestIsKept) {
  struct damage {
    const char *what;
    void (*apply)(const std::string &file, long long size);
  };
  const damage cases[] = {
      {"cut inside the last record",
       [](const std::string &f, long long size) { ASSERT_EQ(truncate(f.c_str(), size - 5), 0); }},
      {"a byte of the last payload changed",
       [](const std::string &f, long long size) {
         FILE *fp = fopen(f.c_str(), "r+b");
         ASSERT_NE(fp, nullptr);
         fseek(fp, size - 2, SEEK_SET);
         fputc('X', fp);
         fclose(fp);
       }},
      {"zeros after the last record",
       [](const std::string &f, long long) {
         FILE *fp = fopen(f.c_str(), "ab");
         ASSERT_NE(fp, nullptr);
         for (int i = 0; i < 100; ++i)
           fputc(0, fp);
         fclose(fp);
       }},
  };
  for (const damage &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start(100));
    publish_range(0, 3);
    uplink_buffer_stop();
    auto files = segments();
    ASSERT_FALSE(files.empty());
    struct stat st {};
    ASSERT_EQ(stat(files.back().c_str(), &st), 0);
    c.apply(files.back(), st.st_size);
    const bool zeros = std::string(c.what).find("zeros") != std::string::npos;

    {
      std::lock_guard<std::mutex> g(g_sent_mu);
      g_sent.clear();
    }
    ASSERT_TRUE(start(100));
    EXPECT_EQ(uplink_buffer_buffered(), zeros ? 3u : 2u);
    EXPECT_NE(log_text().find("cut at byte"), std::string::npos);
    publish("after");
    uplink_buffer_link_up();
    auto want = numbered(0, zeros ? 3 : 2);
    want.push_back("after");
    ASSERT_TRUE(wait_sent(want.size()));
    EXPECT_EQ(sent_payloads(), want);
    deliver_all();
    uplink_buffer_stop();
    // Reopened once more: the cut is final, nothing comes back.
    ASSERT_TRUE(start(100));
    EXPECT_EQ(uplink_buffer_buffered(), 0u);
    uplink_buffer_stop();
    for (const auto &f : segments())
      (void)unlink(f.c_str());
  }
}

TEST_F(UplinkBuffer, TheJournalStaysSmallUnderLongTraffic) {
  // Online, every message confirmed during its send: spent segments go.
  ASSERT_TRUE(start(100000, 2048));
  g_confirm_at_once.store(true);
  uplink_buffer_link_up();
  publish_range(0, 3000);
  long long bytes = 0;
  EXPECT_LE(segments(&bytes).size(), 2u);
  EXPECT_LE(bytes, 2 * 2048);
  EXPECT_EQ(uplink_buffer_buffered(), 0u);

  // Offline far beyond the limit: only the newest are held.
  g_confirm_at_once.store(false);
  uplink_buffer_link_down();
  uplink_buffer_stop();
  ASSERT_TRUE(start(20, 2048));
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.clear();
  }
  publish_range(3000, 6000);
  EXPECT_EQ(uplink_buffer_buffered(), 20u);
  EXPECT_LE(segments(&bytes).size(), 4u);
  EXPECT_LE(bytes, 4 * 2048);
  g_confirm_at_once.store(true);  // beyond the window, each goes as one is confirmed
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(20));
  EXPECT_EQ(sent_payloads(), numbered(5980, 6000));
  g_confirm_at_once.store(false);

  // One message never confirmed while hundreds of others are: it is copied
  // forward so that the segments behind it can go (within a tick or two).
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.clear();
  }
  publish("stuck");
  ASSERT_EQ(sent().size(), 1u);
  g_confirm_at_once.store(true);
  publish_range(6000, 7000);
  EXPECT_TRUE(ts_test::wait_until(
      [&] {
        long long b = 0;
        return segments(&b).size() <= 4 && b <= 4 * 2048;
      },
      5s))
      << segments().size() << " segments";
  EXPECT_EQ(uplink_buffer_buffered(), 1u);
  uplink_buffer_stop();
  ASSERT_TRUE(start(20, 2048));
  EXPECT_EQ(uplink_buffer_buffered(), 1u) << "the copy stands for the message";
  g_confirm_at_once.store(false);
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.clear();
  }
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(sent_payloads(), (std::vector<std::string>{"stuck"}));
}

// A broker that confirms nothing (one that answers QoS 2 with PUBACK): at
// most a window of messages is out at a time, the rest wait, and beyond the
// limit (plus the window while the link is up) the oldest waiting one goes.
TEST_F(UplinkBuffer, ABrokerThatConfirmsNothingHoldsTheWindowAndTheLimit) {
  ASSERT_TRUE(start(50));
  uplink_buffer_link_up();
  publish_range(0, 100);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(sent().size(), static_cast<size_t>(kUplinkWindow));
  EXPECT_EQ(sent_payloads(), numbered(0, kUplinkWindow));
  const int waiting = 50 + kUplinkWindow;
  EXPECT_EQ(uplink_buffer_buffered(), static_cast<uint32_t>(kUplinkWindow + waiting));
  EXPECT_EQ(uplink_buffer_dropped_total(), static_cast<uint64_t>(100 - kUplinkWindow - waiting));
  // Confirmations open the window again: the oldest that still wait follow.
  deliver_all();
  ASSERT_TRUE(wait_sent(2 * kUplinkWindow));
  auto next = sent_payloads();
  next.erase(next.begin(), next.begin() + kUplinkWindow);
  EXPECT_EQ(next, numbered(100 - waiting, 100 - waiting + kUplinkWindow));
}

// The window slides: each confirmation, of the oldest message out or of
// one behind it, lets the next waiting message out at once, while the rest
// of the window is still unconfirmed; it never waits for the window to
// empty, and never has more than kUplinkWindow out.
TEST_F(UplinkBuffer, EachConfirmationLetsTheNextMessageOut) {
  ASSERT_TRUE(start(1000));
  uplink_buffer_link_up();
  constexpr int kTotal = 3 * kUplinkWindow;
  publish_range(0, kTotal);
  ASSERT_TRUE(wait_sent(kUplinkWindow));
  std::vector<uint64_t> out;  // sent, not yet confirmed, oldest first
  for (const auto &m : sent())
    out.push_back(m.seq);
  for (int k = 1; k <= kTotal - kUplinkWindow; ++k) {
    SCOPED_TRACE("confirmation " + std::to_string(k));
    // Every third confirmation is of the newest message out, the others of
    // the oldest.
    const size_t pick = k % 3 == 0 ? out.size() - 1 : 0;
    uplink_buffer_delivered(out[pick]);
    out.erase(out.begin() + static_cast<long>(pick));
    ASSERT_TRUE(wait_sent(static_cast<size_t>(kUplinkWindow + k)));
    const auto now = sent();
    ASSERT_EQ(now.size(), static_cast<size_t>(kUplinkWindow + k)) << "one more per confirmation";
    out.push_back(now.back().seq);
    EXPECT_EQ(out.size(), static_cast<size_t>(kUplinkWindow));
  }
  EXPECT_EQ(sent_payloads(), numbered(0, kTotal)) << "in order";
}

// A QoS 2 message whose PUBREL has gone out frees its window slot at once
// (the next waiting message goes out), yet stays kept until its PUBCOMP: a
// link that drops before it sends it again. A release of a packet id no
// message out has, or of one released already, frees nothing.
TEST_F(UplinkBuffer, AReleaseFreesTheSlotAndTheMessageIsKeptUntilConfirmed) {
  ASSERT_TRUE(start(1000));
  uplink_buffer_link_up();
  publish_range(0, kUplinkWindow + 4);
  ASSERT_TRUE(wait_sent(kUplinkWindow));
  const uint64_t first = sent()[0].seq;  // the test's sender gives packet id = seq
  uplink_buffer_released(static_cast<int>(first));
  ASSERT_TRUE(wait_sent(kUplinkWindow + 1));
  uplink_buffer_released(static_cast<int>(first));  // again: nothing more
  uplink_buffer_released(60000);                    // not out: nothing
  uplink_buffer_released(static_cast<int>(sent()[1].seq));
  ASSERT_TRUE(wait_sent(kUplinkWindow + 2));
  EXPECT_EQ(sent().size(), static_cast<size_t>(kUplinkWindow + 2)) << "one per release";
  EXPECT_EQ(uplink_buffer_buffered(), static_cast<uint32_t>(kUplinkWindow + 4)) << "all kept";
  // The link drops before the PUBCOMPs: everything not confirmed goes again,
  // the released ones too, in order (the front alone first: it was out when
  // the connection ended).
  uplink_buffer_delivered(sent()[2].seq);
  uplink_buffer_link_down();
  const size_t before = sent().size();
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(before + 1));
  EXPECT_EQ(sent().back().payload, "m0");
  uplink_buffer_delivered(sent().back().seq);
  ASSERT_TRUE(wait_sent(before + 1 + kUplinkWindow));
  auto again = sent_payloads();
  again.erase(again.begin(), again.begin() + static_cast<long>(before + 1));
  std::vector<std::string> want = {"m1"};
  for (int i = 3; i < 3 + kUplinkWindow - 1; ++i)
    want.push_back("m" + std::to_string(i));
  EXPECT_EQ(again, want);
}

TEST_F(UplinkBuffer, ARefusedSendIsTriedAgainInOrder) {
  ASSERT_TRUE(start(100));
  uplink_buffer_link_up();
  g_fail_next.store(1);
  publish("a");  // refused by the library: kept
  publish("b");  // must not overtake it
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(wait_sent(2));  // the next tick tries again
  EXPECT_EQ(sent_payloads(), (std::vector<std::string>{"a", "b"}));
}

// Connections that end before the front message is confirmed, as a broker
// does that closes the connection on a message over its packet size limit.
// Each case is a script of steps:
//   +x      publish message x (its payload is "x")
//   up      the link comes up; down: it drops
//   >x      waits for the next send and checks that it is x
//   ok:x    the broker confirms x; fail:x: the library reports x failed
//   refuse  the next send is refused; refused: waits until it was
// After the script: exactly the sends of the > steps happened, the
// set-aside messages are the expected ones (each in its own file, with the
// topic and payload, mode 0600, one log line each), and after a reopen none
// of them is sent again.
TEST_F(UplinkBuffer, TheFrontMessageIsSetAsideAfterThreeLostConnectionsInARow) {
  struct strike_case {
    const char *what;
    const char *script;
    std::vector<std::string> aside;  // payloads set aside, in order
    const char *folder;              // the set-aside folder beforehand: "", "file", "link"
  };
  const strike_case cases[] = {
      {"the front message, three times out and never confirmed",
       "up +p +b +c >p >b >c down up >p down up >p down up >b >c",
       {"p"},
       ""},
      {"messages in flight behind the front one are not blamed",
       "up +a +p +c >a >p >c down up >a ok:a >p >c down up >p down up >p down up >c",
       {"p"},
       ""},
      {"a confirmation clears the strikes; the next front starts from none",
       "up +p >p down up >p down up >p ok:p +q >q down up >q down up >q ok:q",
       {},
       ""},
      {"a refused send is no strike",
       "up +p >p down refuse up refused down up >p down up >p ok:p",
       {},
       ""},
      {"reported failed before the end of the link still counts",
       "up +p +b >p >b fail:p down up >p fail:p down up >p fail:p down up >b",
       {"p"},
       ""},
      {"a copy that cannot be written: finished all the same",
       "up +p +b >p >b down up >p down up >p down up >b",
       {"p"},
       "file"},
      {"the set-aside folder is a link: never followed",
       "up +p +b >p >b down up >p down up >p down up >b",
       {"p"},
       "link"},
  };
  int round = 0;
  for (const strike_case &c : cases) {
    SCOPED_TRACE(c.what);
    dir_ = work_file("uplink" + std::to_string(++round));
    const std::string aside_dir = dir_ + ".setaside";
    const std::string elsewhere = work_file("elsewhere" + std::to_string(round));
    if (std::string(c.folder) == "file") {
      ASSERT_TRUE(ts_test::write_file(aside_dir, "in the way"));
    } else if (std::string(c.folder) == "link") {
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
      ASSERT_EQ(symlink(elsewhere.c_str(), aside_dir.c_str()), 0);
    }
    {
      std::lock_guard<std::mutex> g(g_sent_mu);
      g_sent.clear();
    }
    const size_t log_before = log_text().size();
    ASSERT_TRUE(start(100));

    std::vector<std::string> expected;
    std::map<std::string, uint64_t> seq_of;
    std::istringstream steps(c.script);
    for (std::string step; steps >> step;) {
      SCOPED_TRACE(step);
      const std::string x = step.size() > 1 ? step.substr(step.find_first_of("+>:") + 1) : "";
      if (step == "up") {
        uplink_buffer_link_up();
      } else if (step == "down") {
        uplink_buffer_link_down();
      } else if (step == "refuse") {
        g_fail_next.store(1);
      } else if (step == "refused") {
        ASSERT_TRUE(ts_test::wait_until([] { return g_fail_next.load() == 0; }, 5s));
      } else if (step[0] == '+') {
        publish(x);
      } else if (step[0] == '>') {
        expected.push_back(x);
        ASSERT_TRUE(wait_sent(expected.size())) << sent().size() << " sent";
        const sent_message m = sent()[expected.size() - 1];
        ASSERT_EQ(m.payload, x);
        seq_of[x] = m.seq;
      } else if (step.rfind("ok:", 0) == 0) {
        uplink_buffer_delivered(seq_of.at(x));
      } else if (step.rfind("fail:", 0) == 0) {
        uplink_buffer_not_delivered(seq_of.at(x));
      } else {
        FAIL() << "unknown step";
      }
    }
    EXPECT_EQ(sent_payloads(), expected);
    EXPECT_EQ(uplink_buffer_set_aside_total(), c.aside.size());
    const std::string log = log_text().substr(log_before);
    EXPECT_EQ(ts_test::count_occurrences(log, "lost the connection 3 times in a row"),
              static_cast<int>(c.aside.size()))
        << log;
    for (const std::string &x : c.aside) {
      const std::string file = aside_dir + "/" + std::to_string(seq_of.at(x)) + ".msg";
      if (*c.folder == '\0') {
        EXPECT_EQ(ts_test::read_file(file), "topic iot/10045/message/report\nqos 2\n\n" + x);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(log.find("message " + std::to_string(seq_of.at(x)) +
                           " on iot/10045/message/report (1 bytes) lost the connection 3 times in "
                           "a row before its confirmation, set aside as " +
                           file),
                  std::string::npos)
            << log;
      } else {
        EXPECT_NE(log.find("set aside without a copy"), std::string::npos) << log;
        struct stat st {};
        EXPECT_NE(lstat(file.c_str(), &st), 0);
        EXPECT_NE(stat((elsewhere + "/" + std::to_string(seq_of.at(x)) + ".msg").c_str(), &st), 0)
            << "written through the link";
      }
      EXPECT_EQ(log.find("set aside as", log.find("set aside") + 1), std::string::npos)
          << "one line per message";
    }

    // Reopened: what is still unconfirmed comes back, nothing set aside does.
    const uint32_t left = uplink_buffer_buffered();
    uplink_buffer_stop();
    {
      std::lock_guard<std::mutex> g(g_sent_mu);
      g_sent.clear();
    }
    ASSERT_TRUE(start(100));
    EXPECT_EQ(uplink_buffer_buffered(), left);
    EXPECT_EQ(uplink_buffer_set_aside_total(), 0u) << "counted since the start";
    uplink_buffer_link_up();
    ASSERT_TRUE(wait_sent(left));
    for (const std::string &x : sent_payloads())
      EXPECT_EQ(std::count(c.aside.begin(), c.aside.end(), x), 0) << x << " sent again";
    uplink_buffer_stop();
  }
}

// A controllable monotonic clock for the lines about drops.
std::atomic<int64_t> g_now_ms{1000000};
int64_t test_clock() {
  return g_now_ms.load();
}

TEST_F(UplinkBuffer, DropsAreLoggedAsTheFirstThenACountAtMostOnceAMinute) {
  uplink_buffer_set_clock(test_clock);
  ASSERT_TRUE(start(3));
  const char *kFull = "uplink buffer: full at 3 messages";
  publish_range(0, 203);  // 200 dropped at once
  EXPECT_EQ(uplink_buffer_dropped_total(), 200u);
  EXPECT_EQ(ts_test::count_occurrences(log_text(), kFull), 1) << log_text();
  EXPECT_NE(log_text().find("full at 3 messages, the oldest dropped, 1 dropped in total"),
            std::string::npos);

  g_now_ms += 59999;
  publish("late");  // still within the minute: counted, not logged
  EXPECT_EQ(ts_test::count_occurrences(log_text(), kFull), 1);

  g_now_ms += 1;  // the minute is over: the thread's next tick logs the count
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        return log_text().find(
                   "full at 3 messages, 200 more of the oldest dropped, 201 dropped "
                   "in total") != std::string::npos;
      },
      5s))
      << log_text();
  EXPECT_EQ(ts_test::count_occurrences(log_text(), kFull), 2);

  // A quiet minute, then a new burst: its first drop is logged at once.
  g_now_ms += 120000;
  publish("next");
  EXPECT_EQ(ts_test::count_occurrences(log_text(), kFull), 3) << log_text();
  EXPECT_NE(log_text().find("full at 3 messages, the oldest dropped, 202 dropped in total"),
            std::string::npos);
  uplink_buffer_set_clock(nullptr);
}

TEST_F(UplinkBuffer, AFolderThatCannotBeMadeLeavesTheBufferOff) {
  // The folder's parent is a file: nothing can be set aside to make room.
  ASSERT_TRUE(ts_test::write_file(work_file("notafolder"), "a file, not a folder"));
  dir_ = work_file("notafolder") + "/uplink";
  EXPECT_FALSE(start(10));
  EXPECT_FALSE(uplink_buffer_on());
  EXPECT_NE(log_text().find("messages are not kept"), std::string::npos);
  EXPECT_EQ(ts_test::read_file(work_file("notafolder")), "a file, not a folder");
}

// Messages of one length, so that every put record has the same size.
constexpr char kTopic[] = "iot/10045/message/report";
constexpr long kRecord = 24 + sizeof kTopic - 1 + 5;  // head, topic, "m0000"
constexpr long kDoneRecord = 24;
constexpr long kSegmentHead = 24;  // every segment starts with it
std::string padded(int i) {
  char b[16];
  (void)snprintf(b, sizeof b, "m%04d", i);
  return b;
}
std::vector<std::string> padded_range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i)
    out.push_back(padded(i));
  return out;
}
void clear_sent() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  g_sent.clear();
}
long long file_size(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
// Overwrites bytes [from, from + bytes.size()) of a file.
void overwrite(const std::string &path, long from, const std::string &bytes) {
  FILE *fp = fopen(path.c_str(), "r+b");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(fseek(fp, from, SEEK_SET), 0);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
  ASSERT_EQ(fclose(fp), 0);
}
void flip_bit(const std::string &path, long at, int bit) {
  FILE *fp = fopen(path.c_str(), "r+b");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(fseek(fp, at, SEEK_SET), 0);
  const int c = fgetc(fp);
  ASSERT_NE(c, EOF);
  ASSERT_EQ(fseek(fp, at, SEEK_SET), 0);
  ASSERT_NE(fputc(c ^ (1 << bit), fp), EOF);
  ASSERT_EQ(fclose(fp), 0);
}

// Damage in the middle of a segment of 500 puts (for the done case, each
// followed by its done record). The damage costs the records it
// touches; reading goes on at the next good record, the file is not cut,
// and every message after the damage is still sent, in order.
TEST_F(UplinkBuffer, DamageInsideASegmentCostsOnlyTheRecordsItTouches) {
  constexpr int kCount = 500;
  struct damage_case {
    const char *what;
    bool confirmed;  // all 500 confirmed before the damage (done records follow)
    long from, len;  // damaged bytes
    void (*apply)(const std::string &file, long from, long len);
  };
  auto zero = [](const std::string &f, long from, long len) {
    overwrite(f, from, std::string(static_cast<size_t>(len), '\0'));
  };
  auto flip = [](const std::string &f, long from, long) { flip_bit(f, from, 3); };
  auto junk = [](const std::string &f, long from, long len) {
    std::string b(static_cast<size_t>(len), 'U');  // also the first byte of the magic
    for (size_t i = 0; i + 4 <= b.size(); i += 7)
      b.replace(i, 4, "UPJ1");  // heads that do not check
    overwrite(f, from, b);
  };
  const damage_case cases[] = {
      {"one bit flipped in the payload of record 10", false, 9 * kRecord + kRecord - 2, 1, flip},
      {"one bit flipped in the head of record 10", false, 9 * kRecord + 9, 1, flip},
      {"one bit flipped in the magic of record 10", false, 9 * kRecord + 1, 1, flip},
      {"a 4 KiB block zeroed", false, 4096, 4096, zero},
      {"a stretch of false heads", false, 3000, 2000, junk},
      {"the done record of message 5 damaged", true, 5 * (kRecord + kDoneRecord) + kRecord + 2, 1,
       flip},
  };
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.what);
    clear_sent();
    g_confirm_at_once.store(true);
    ASSERT_TRUE(start(kUplinkBufferMax));
    if (c.confirmed)
      uplink_buffer_link_up();  // each put followed by its done record
    for (int i = 0; i < kCount; ++i)
      ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
    EXPECT_EQ(uplink_buffer_buffered(), c.confirmed ? 0u : static_cast<uint32_t>(kCount));
    uplink_buffer_stop();
    auto files = segments();
    ASSERT_FALSE(files.empty());
    const std::string seg = files.front();
    const long long size = file_size(seg);
    ASSERT_EQ(size, kSegmentHead + kCount * kRecord + (c.confirmed ? kCount * kDoneRecord : 0));
    c.apply(seg, kSegmentHead + c.from, c.len);

    // What the damage costs: the puts it touches when nothing was
    // confirmed; a damaged done record brings its message back (sent again).
    std::vector<std::string> want;
    int lost = 0;
    for (int i = 0; i < kCount; ++i) {
      const bool touched = i * kRecord < c.from + c.len && (i + 1) * kRecord > c.from;
      if (!c.confirmed && touched)
        ++lost;
      else if (!c.confirmed)
        want.push_back(padded(i));
    }
    if (c.confirmed)
      want.push_back(padded(5));
    clear_sent();
    const int damaged_before = ts_test::count_occurrences(log_text(), "damaged, skipped");
    ASSERT_TRUE(start(kUplinkBufferMax));
    EXPECT_EQ(uplink_buffer_buffered(), want.size()) << lost << " lost";
    EXPECT_EQ(ts_test::count_occurrences(log_text(), "damaged, skipped"), damaged_before + 1)
        << "one line per damaged stretch";
    EXPECT_EQ(file_size(seg), size) << "good records follow the damage: nothing is cut";
    uplink_buffer_link_up();
    ASSERT_TRUE(wait_sent(want.size()));
    std::this_thread::sleep_for(50ms);  // anything more would be sent by now
    EXPECT_EQ(sent_payloads(), want);
    deliver_all();
    uplink_buffer_stop();
    for (const auto &f : segments())
      (void)unlink(f.c_str());
  }
}

// Entries of the journal folder the station did not make: set aside
// ("<name>.odd-<k>"), never followed or truncated, and the buffer goes on
// with what it has. Five kept messages are in segment 1 before each case.
TEST_F(UplinkBuffer, AnOddEntryIsSetAsideAndTheBufferGoesOn) {
  struct odd_case {
    const char *what;
    const char *entry;  // under the work folder, set aside under entry + ".odd-1"
    bool keeps;         // the five messages of segment 1 are still kept
    void (*plant)(const std::string &work, const std::string &dir);
  };
  const odd_case cases[] = {
      {"a folder named like a segment", "uplink/0000000002.jnl", true,
       [](const std::string &, const std::string &dir) {
         ASSERT_EQ(mkdir((dir + "/0000000002.jnl").c_str(), 0700), 0);
       }},
      {"a FIFO named like a segment", "uplink/0000000002.jnl", true,
       [](const std::string &, const std::string &dir) {
         ASSERT_EQ(mkfifo((dir + "/0000000002.jnl").c_str(), 0600), 0);
       }},
      {"a symbolic link named like a segment", "uplink/0000000003.jnl", true,
       [](const std::string &work, const std::string &dir) {
         ASSERT_EQ(symlink((work + "/victim").c_str(), (dir + "/0000000003.jnl").c_str()), 0);
       }},
      {"uplink a file", "uplink", false,
       [](const std::string &work, const std::string &dir) {
         ASSERT_EQ(rename(dir.c_str(), (work + "/elsewhere").c_str()), 0);
         ASSERT_TRUE(ts_test::write_file(dir, "not a folder"));
       }},
      {"uplink a symbolic link to a folder", "uplink", false,
       [](const std::string &work, const std::string &dir) {
         ASSERT_EQ(rename(dir.c_str(), (work + "/elsewhere").c_str()), 0);
         ASSERT_EQ(symlink((work + "/elsewhere").c_str(), dir.c_str()), 0);
       }},
  };
  for (const odd_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = work_file("");
    ASSERT_EQ(system(("rm -rf " + dir_ + " " + work + "/elsewhere " + work + "/*.odd-*").c_str()),
              0);
    ASSERT_TRUE(ts_test::write_file(work + "/victim", "precious"));
    clear_sent();
    ASSERT_TRUE(start(100));
    publish_range(0, 5);
    uplink_buffer_stop();
    const std::string before = ts_test::read_file(dir_ + "/0000000001.jnl");
    c.plant(work, dir_);

    ASSERT_TRUE(start(100));
    EXPECT_TRUE(uplink_buffer_on());
    EXPECT_EQ(uplink_buffer_buffered(), c.keeps ? 5u : 0u);
    EXPECT_NE(log_text().find(std::string(c.entry) + " set aside as "), std::string::npos)
        << log_text();
    struct stat st {};
    EXPECT_EQ(lstat((work + "/" + c.entry + ".odd-1").c_str(), &st), 0) << "set aside, kept";
    // The buffer works: new messages are kept across a restart and sent.
    publish_range(5, 8);
    uplink_buffer_stop();
    ASSERT_TRUE(start(100));
    uplink_buffer_link_up();
    const auto want = c.keeps ? numbered(0, 8) : numbered(5, 8);
    ASSERT_TRUE(wait_sent(want.size()));
    EXPECT_EQ(sent_payloads(), want);
    uplink_buffer_stop();
    EXPECT_EQ(ts_test::read_file(work + "/victim"), "precious") << "a link is never followed";
    if (!c.keeps) {
      EXPECT_EQ(ts_test::read_file(work + "/elsewhere/0000000001.jnl"), before)
          << "what the link pointed to is left alone";
    }
  }
}

// A link planted under the name of the next segment while the station runs:
// the new segment is created, never opened through the link.
TEST_F(UplinkBuffer, ANewSegmentIsNeverOpenedThroughALink) {
  ASSERT_TRUE(ts_test::write_file(work_file("victim"), "precious"));
  ASSERT_TRUE(start(1000, 4 * kRecord));
  publish_range(0, 2);
  ASSERT_EQ(segments().size(), 1u);
  ASSERT_EQ(symlink(work_file("victim").c_str(), (dir_ + "/0000000002.jnl").c_str()), 0);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
  EXPECT_EQ(ts_test::read_file(work_file("victim")), "precious");
  EXPECT_NE(log_text().find("uplink/0000000002.jnl set aside as 0000000002.jnl.odd-1"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(uplink_buffer_buffered(), 12u);
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(12));
  auto want = numbered(0, 2);
  for (const auto &p : padded_range(0, 10))
    want.push_back(p);
  EXPECT_EQ(sent_payloads(), want);
}

// Someone cuts the segment being written short during an outage: the
// messages whose records went are lost (one line with their count), the
// ones written after it are kept, also across a restart.
TEST_F(UplinkBuffer, ASegmentCutShortBySomeoneElseKeepsWhatComesAfter) {
  struct cut_case {
    const char *what;
    long to;   // bytes left of the 200 records
    int kept;  // of the first 200
  };
  const cut_case cases[] = {
      {"cut to nothing", 0, 0},
      {"cut inside record 101", 100 * kRecord + 7, 100},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.what);
    clear_sent();
    const int changed_before = ts_test::count_occurrences(log_text(), "changed by someone else");
    ASSERT_TRUE(start(1000));
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
    auto files = segments();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(truncate(files.back().c_str(), c.to == 0 ? 0 : kSegmentHead + c.to), 0);
    for (int i = 200; i < 400; ++i)
      ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
    EXPECT_EQ(uplink_buffer_buffered(), static_cast<uint32_t>(c.kept + 200));
    const std::string log = log_text();
    EXPECT_EQ(ts_test::count_occurrences(log, "changed by someone else"), changed_before + 1)
        << log;
    EXPECT_NE(log.find(std::to_string(200 - c.kept) + " messages in it lost"), std::string::npos)
        << log;
    auto want = padded_range(0, c.kept);
    for (const auto &p : padded_range(200, 400))
      want.push_back(p);
    uplink_buffer_stop();
    ASSERT_TRUE(start(1000));
    EXPECT_EQ(uplink_buffer_buffered(), want.size()) << "kept across a restart";
    g_confirm_at_once.store(true);
    uplink_buffer_link_up();
    ASSERT_TRUE(wait_sent(want.size()));
    EXPECT_EQ(sent_payloads(), want);
    g_confirm_at_once.store(false);
    deliver_all();
    uplink_buffer_stop();
    for (const auto &f : segments())
      (void)unlink(f.c_str());
  }
}

// A copy of a confirmed message standing behind its confirmation (damage or
// a folder put together from backups leaves one there) must not come back
// once the older segments that hold the confirmation are retired: every
// start after the first keeps what the first kept.
TEST_F(UplinkBuffer, AStrayCopyBehindItsConfirmationStaysConfirmedAcrossRestarts) {
  ASSERT_TRUE(start(1000));
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
  uplink_buffer_stop();
  auto files = segments();
  ASSERT_EQ(files.size(), 1u);
  const std::string first = ts_test::read_file(files.front());
  ASSERT_EQ(static_cast<long>(first.size()), kSegmentHead + 2 * kRecord);

  // Message 2 confirmed: its done record goes to the segment after the first.
  ASSERT_TRUE(start(1000));
  clear_sent();
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(2));
  uplink_buffer_delivered(sent()[1].seq);
  uplink_buffer_stop();
  // Behind both: a copy of message 1 (it moves there) and a stray copy of 2.
  {
    FILE *f = fopen((dir_ + "/0000000900.jnl").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(first.data(), 1, first.size(), f), first.size());
    ASSERT_EQ(fclose(f), 0);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    clear_sent();
    ASSERT_TRUE(start(1000));
    EXPECT_EQ(uplink_buffer_buffered(), 1u);
    uplink_buffer_link_up();
    ASSERT_TRUE(wait_sent(1));
    std::this_thread::sleep_for(50ms);  // anything more would be sent by now
    EXPECT_EQ(sent_payloads(), std::vector<std::string>{padded(0)});
    uplink_buffer_stop();
  }
}

// ---- Files the journal did not write, and files taken from under it ----

// CRC-32 (IEEE 802.3), as the journal's records carry it.
uint32_t crc32_of(const std::string &bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}
void put_le(std::string *out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}
// One record as the journal lays it out: head (magic, kind, qos byte, topic
// and payload lengths, sequence number, CRC-32) and body.
std::string record(const char *magic, int kind, int qos, uint64_t seq, const std::string &topic,
                   const std::string &payload) {
  std::string r(magic, 4);
  put_le(&r, static_cast<uint64_t>(kind), 1);
  put_le(&r, static_cast<uint64_t>(qos), 1);
  put_le(&r, topic.size(), 2);
  put_le(&r, payload.size(), 4);
  put_le(&r, seq, 8);
  const std::string body = topic + payload;
  put_le(&r, crc32_of(r + body), 4);
  return r + body;
}
std::string put_record(uint64_t seq, const std::string &payload, const char *magic = "UPJ1") {
  return record(magic, 1, 2, seq, kTopic, payload);
}
std::string segment_head(int version) {
  return record("UPJ1", 3, version, 0, "", "");
}

// A segment the station did not write, or one a later version wrote, is set
// aside whole ("<name>.odd-1", byte for byte) and nothing of it is sent;
// a segment of the first format (no head) is still read, a head torn while
// a segment was made is ours and holds nothing; damage after a good record
// (the head counts) is a torn tail. Segment 1 holds two kept messages
// written by the buffer before each case; the case's file is segment 2.
TEST_F(UplinkBuffer, ASegmentItDidNotWriteIsSetAsideWholeNeverCut) {
  std::string other_magic;
  for (int i = 0; i < 300; ++i)
    other_magic += put_record(100 + i, padded(i), "XPJ9");
  std::string garbage;
  for (int i = 0; i < 5000; ++i)
    garbage.push_back(static_cast<char>("UPJ1\x01\x02junk"[i % 10] ^ (i * 7)));
  std::string newer = segment_head(3);
  for (int i = 0; i < 3; ++i)
    newer += put_record(100 + i, padded(i));
  std::string first_format;  // version 1: records from the first byte
  for (int i = 0; i < 3; ++i)
    first_format += put_record(100 + i, padded(i));
  struct seg_case {
    const char *what;
    std::string bytes;
    const char *odd_why;            // the reason in the line; null: not set aside
    std::vector<std::string> more;  // kept from it, after the two of segment 1
  };
  const seg_case cases[] = {
      {"300 whole records with another magic", other_magic, "not one record of this journal", {}},
      {"5000 bytes of garbage", garbage, "not one record of this journal", {}},
      {"a head of format 3 and records", newer, "written in journal format 3, newer than 2", {}},
      {"the first format, without a head", first_format, nullptr, padded_range(0, 3)},
      {"a head torn while the segment was made", segment_head(2).substr(0, 11), nullptr, {}},
      {"a head, then a torn record",
       segment_head(2) + put_record(100, padded(0)).substr(0, 30),
       nullptr,
       {}},
  };
  int round = 0;
  for (const seg_case &c : cases) {
    SCOPED_TRACE(c.what);
    dir_ = work_file("uplink-odd" + std::to_string(++round));
    clear_sent();
    ASSERT_TRUE(start(1000));
    publish_range(0, 2);
    uplink_buffer_stop();
    const std::string name = dir_ + "/0000000002.jnl";
    ASSERT_TRUE(ts_test::write_file(name, c.bytes));
    const size_t log_before = log_text().size();

    ASSERT_TRUE(start(1000));
    const std::string log = log_text().substr(log_before);
    auto want = numbered(0, 2);
    for (const auto &m : c.more)
      want.push_back(m);
    EXPECT_EQ(uplink_buffer_buffered(), want.size()) << log;
    if (c.odd_why != nullptr) {
      EXPECT_EQ(ts_test::read_file(name + ".odd-1"), c.bytes) << "set aside whole";
      EXPECT_NE(
          log.find("0000000002.jnl set aside as 0000000002.jnl.odd-1 (" + std::string(c.odd_why)),
          std::string::npos)
          << log;
      EXPECT_EQ(log.find("cut at byte"), std::string::npos) << log;
    } else {
      for (const auto &e : ts_test::entries_of(dir_))
        EXPECT_EQ(e.find(".odd-"), std::string::npos) << e;
    }
    uplink_buffer_link_up();
    publish("after");
    want.push_back("after");
    ASSERT_TRUE(wait_sent(want.size()));
    deliver_all();
    EXPECT_EQ(sent_payloads(), want);
    uplink_buffer_stop();
    if (c.odd_why != nullptr) {
      EXPECT_EQ(ts_test::read_file(name + ".odd-1"), c.bytes) << "still whole after a run";
    }
    ASSERT_TRUE(start(1000));
    EXPECT_EQ(uplink_buffer_buffered(), 0u) << "all confirmed";
    uplink_buffer_stop();
  }
}

// A sequence number the station could not have written (2^64-1, a record
// crafted with a good CRC) is no message: never sent, at no start, and the
// numbers after it do not wrap.
TEST_F(UplinkBuffer, ASequenceNumberItCouldNotHaveWrittenIsRefused) {
  ASSERT_TRUE(start(1000));
  publish_range(0, 2);
  uplink_buffer_stop();
  auto files = segments();
  ASSERT_EQ(files.size(), 1u);
  {
    FILE *f = fopen(files[0].c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string crafted = put_record(~0ull, "crafted") + put_record(0, "zero");
    ASSERT_EQ(fwrite(crafted.data(), 1, crafted.size(), f), crafted.size());
    ASSERT_EQ(fclose(f), 0);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    clear_sent();
    ASSERT_TRUE(start(1000));
    EXPECT_EQ(uplink_buffer_buffered(), round == 0 ? 2u : 0u);
    uplink_buffer_link_up();
    publish("new" + std::to_string(round));
    auto want = round == 0 ? numbered(0, 2) : std::vector<std::string>{};
    want.push_back("new" + std::to_string(round));
    ASSERT_TRUE(wait_sent(want.size()));
    EXPECT_EQ(sent_payloads(), want);
    const auto s = sent();
    for (size_t i = 1; i < s.size(); ++i)
      EXPECT_GT(s[i].seq, s[i - 1].seq) << "numbers keep rising";
    EXPECT_LT(s.back().seq, 100u);
    deliver_all();
    uplink_buffer_stop();
  }
}

// The segment being written removed, or the journal folder moved away,
// during an outage: noticed at the next write (one line, with what was
// lost), and everything written after it is kept across a restart and sent.
TEST_F(UplinkBuffer, ARemovedSegmentOrAMovedFolderIsNoticedAndWhatFollowsIsKept) {
  struct gone_case {
    const char *what;
    const char *line;
    void (*apply)(const std::string &dir);
  };
  const gone_case cases[] = {
      {"the segment being written removed", "removed by someone else, 5 messages in it lost",
       [](const std::string &dir) { ASSERT_EQ(unlink((dir + "/0000000001.jnl").c_str()), 0); }},
      {"the folder moved away", "moved or removed by someone else, 5 messages in it lost",
       [](const std::string &dir) { ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0); }},
      {"the folder removed", "moved or removed by someone else, 5 messages in it lost",
       [](const std::string &dir) { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }},
  };
  int round = 0;
  for (const gone_case &c : cases) {
    SCOPED_TRACE(c.what);
    dir_ = work_file("uplink-gone" + std::to_string(++round));
    clear_sent();
    const size_t log_before = log_text().size();
    ASSERT_TRUE(start(1000));
    publish_range(0, 5);
    c.apply(dir_);
    publish_range(5, 204);
    const std::string log = log_text().substr(log_before);
    EXPECT_EQ(ts_test::count_occurrences(log, "by someone else"), 1) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(uplink_buffer_buffered(), 199u);
    uplink_buffer_stop();
    ASSERT_TRUE(start(1000));
    EXPECT_EQ(uplink_buffer_buffered(), 199u) << "kept across a restart";
    g_confirm_at_once.store(true);
    uplink_buffer_link_up();
    ASSERT_TRUE(wait_sent(199));
    EXPECT_EQ(sent_payloads(), numbered(5, 204));
    g_confirm_at_once.store(false);
    uplink_buffer_stop();
  }
}

// Descriptors the process has open into `dir`.
int fds_into(const std::string &dir) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (struct dirent *e = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0)
      continue;
    target[len] = '\0';
    if (std::string(target).rfind(dir, 0) == 0)
      ++n;
  }
  closedir(d);
  return n;
}
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (readdir(d) != nullptr)
    ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the listing's own
}

// A long outage makes hundreds of segments: the journal keeps open only the
// folder, the segment it writes and the one it reads, so a start under a
// tight descriptor limit reads and sends them all; and with no descriptor
// to spare the start refuses without taking any segment for an odd entry.
TEST_F(UplinkBuffer, HundredsOfSegmentsTakeAFewDescriptors) {
  ASSERT_TRUE(start(kUplinkBufferMax, static_cast<uint32_t>(kSegmentHead + 4 * kRecord)));
  for (int i = 0; i < 1100; ++i)
    ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
  EXPECT_GE(segments().size(), 275u);
  // The uplink thread's flush holds copies for a moment.
  EXPECT_TRUE(ts_test::wait_until([&] { return fds_into(dir_) <= 3; }, 5s))
      << fds_into(dir_) << ": folder, written segment, at most one more";
  uplink_buffer_stop();
  EXPECT_EQ(fds_into(dir_), 0) << "all closed at the stop";

  // With 0 to 5 descriptors to spare, the start either refuses (logged) or
  // keeps all 1100; a segment is never taken for an odd entry.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  for (int spare = 0; spare <= 5; ++spare) {
    SCOPED_TRACE(std::to_string(spare) + " descriptors to spare");
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(open_fds() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd = dup(0); fd >= 0; fd = dup(0))
      taken.push_back(fd);
    for (int k = 0; k < spare && !taken.empty(); ++k) {
      (void)close(taken.back());
      taken.pop_back();
    }
    const bool started = start(kUplinkBufferMax, static_cast<uint32_t>(kSegmentHead + 4 * kRecord));
    const uint32_t kept = uplink_buffer_buffered();
    uplink_buffer_stop();
    for (int fd : taken)
      (void)close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    if (started) {
      EXPECT_EQ(kept, 1100u);
    }
    if (spare >= 4) {
      EXPECT_TRUE(started) << "the folder, the listing, one segment read, one written";
    }
    for (const auto &e : ts_test::entries_of(dir_))
      ASSERT_EQ(e.find(".odd-"), std::string::npos) << e << " set aside for want of descriptors";
  }

  clear_sent();
  ASSERT_TRUE(start(kUplinkBufferMax, static_cast<uint32_t>(kSegmentHead + 4 * kRecord)));
  EXPECT_EQ(uplink_buffer_buffered(), 1100u);
  g_confirm_at_once.store(true);
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(1100));
  EXPECT_EQ(sent_payloads(), padded_range(0, 1100));
  g_confirm_at_once.store(false);
}

// A record cut short or written over behind the journal's back is never
// sent: not with the bytes that happen to stand there, nor with what an
// earlier message of the same size left behind. Every offset of the
// record's payload: cut there (the records behind it go too), and cut there
// with the rest filled back with the previous message's bytes (the records
// behind it stay).
TEST_F(UplinkBuffer, ARecordCutAtAnyOffsetOfItsPayloadIsNeverSent) {
  const std::string prev(40, 'P');
  const std::string next(40, 'N');
  for (int fill = 0; fill < 2; ++fill) {
    for (size_t k = 0; k < next.size(); ++k) {
      SCOPED_TRACE((fill != 0 ? "filled back, cut at payload byte " : "cut at payload byte ") +
                   std::to_string(k));
      dir_ = work_file("uplink-cut");
      ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
      clear_sent();
      ASSERT_TRUE(start(100));
      publish(prev);  // message 1: kept, then sent by the uplink thread from its buffer
      uplink_buffer_link_up();
      ASSERT_TRUE(wait_sent(1));
      deliver_all();
      uplink_buffer_link_down();
      publish(next);  // message 2
      publish("after");
      auto files = segments();
      ASSERT_EQ(files.size(), 1u);
      const std::string bytes = ts_test::read_file(files[0]);
      const size_t at = bytes.find(next);
      ASSERT_NE(at, std::string::npos);
      std::string changed = bytes.substr(0, at + k);
      if (fill != 0)
        changed += prev.substr(k) + bytes.substr(at + next.size());
      ASSERT_TRUE(ts_test::write_file(files[0], changed));
      const size_t log_before = log_text().size();

      uplink_buffer_link_up();
      ASSERT_TRUE(ts_test::wait_until(
          [&] {
            return log_text().find("message 2 unreadable in the journal, dropped", log_before) !=
                   std::string::npos;
          },
          5s));
      if (fill != 0) {
        ASSERT_TRUE(wait_sent(2));
      } else {
        ASSERT_TRUE(ts_test::wait_until([] { return uplink_buffer_buffered() == 0; }, 5s));
      }
      std::vector<std::string> want = {prev};
      if (fill != 0)
        want.push_back("after");
      EXPECT_EQ(sent_payloads(), want);
      uplink_buffer_stop();
    }
  }
}

// A small tmpfs of the test's own under the working folder (root only),
// unmounted whatever happens.
struct SmallDisk {
  std::string path;
  bool mounted = false;
  SmallDisk(const std::string &p, const char *size) : path(p) {
    (void)mkdir(path.c_str(), 0700);
    const std::string opts = std::string("size=") + size + ",mode=0700";
    mounted =
        mount("tagstation-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  bool read_only(bool on) const {
    return mount(nullptr, path.c_str(), nullptr,
                 MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0), nullptr) == 0;
  }
  ~SmallDisk() {
    if (mounted)
      (void)umount2(path.c_str(), MNT_DETACH);
  }
};

// Fills the file system of `dir` until a write fails for lack of space.
void fill_disk(const std::string &dir) {
  FILE *f = fopen((dir + "/filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string block(4096, 'f');
  while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
  }
  (void)fclose(f);
  f = fopen((dir + "/filler2").c_str(), "wb");
  if (f != nullptr) {
    while (fputc('f', f) != EOF && fflush(f) == 0) {
    }
    (void)fclose(f);
  }
}

// A journal folder that cannot be written (a read-only mount): what is kept
// is read and sent all the same, new messages go out behind it, and the
// line names the folder.
TEST_F(UplinkBuffer, AReadOnlyJournalIsStillReadAndSent) {
  SmallDisk disk(work_file("ro"), "1m");
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  dir_ = disk.path + "/uplink";
  ASSERT_TRUE(start(1000));
  publish_range(0, 300);
  uplink_buffer_stop();
  ASSERT_TRUE(disk.read_only(true)) << strerror(errno);
  const size_t log_before = log_text().size();
  ASSERT_TRUE(start(1000));
  EXPECT_TRUE(uplink_buffer_on());
  EXPECT_EQ(uplink_buffer_buffered(), 300u);
  publish("while read-only, link down");
  uplink_buffer_link_up();
  publish("while read-only, link up");
  auto want = numbered(0, 300);
  want.push_back("while read-only, link down");
  want.push_back("while read-only, link up");
  g_confirm_at_once.store(true);
  deliver_all();
  ASSERT_TRUE(wait_sent(want.size()));
  EXPECT_EQ(sent_payloads(), want);
  const std::string log = log_text().substr(log_before);
  EXPECT_NE(log.find("no new segment can be made in " + dir_ + " (Read-only file system)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("set aside"), std::string::npos) << log;
  g_confirm_at_once.store(false);
  uplink_buffer_stop();
  ASSERT_TRUE(disk.read_only(false));
}

// The disk fills up while the link is down: the messages the journal cannot
// take wait in memory behind the kept ones and never overtake them, not
// even those published at the reconnection while the disk is still full;
// with space again they go to the journal and survive a restart.
TEST_F(UplinkBuffer, AFullDiskKeepsTheOrderAndHoldsNewMessagesInMemory) {
  SmallDisk disk(work_file("full"), "256k");
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  dir_ = disk.path + "/uplink";
  ASSERT_TRUE(start(1000));
  publish_range(0, 50);  // kept in the journal
  fill_disk(disk.path);
  const size_t log_before = log_text().size();
  publish_range(50, 100);  // the journal cannot take them
  EXPECT_EQ(uplink_buffer_buffered(), 100u);
  EXPECT_GT(uplink_buffer_held(), 0u) << "the last page of the segment takes a few";
  EXPECT_EQ(uplink_buffer_dropped_total(), 0u);
  EXPECT_EQ(ts_test::count_occurrences(log_text().substr(log_before), "held in memory until"), 1)
      << log_text().substr(log_before);

  // The reconnection, the disk still full: a message published during the
  // drain waits behind all of them.
  uplink_buffer_link_up();
  publish("at the reconnection");
  auto want = numbered(0, 100);
  want.push_back("at the reconnection");
  ASSERT_TRUE(wait_sent(kUplinkWindow));
  for (size_t n = kUplinkWindow; n < want.size(); n = std::min(n + kUplinkWindow, want.size())) {
    deliver_all();
    ASSERT_TRUE(wait_sent(std::min(n + kUplinkWindow, want.size())));
  }
  EXPECT_EQ(sent_payloads(), want) << "in order";

  // Unconfirmed when the link drops again; space again: the held ones and
  // the confirmations that could not be written go to the journal (within a
  // tick), and only the unconfirmed ones come back after a restart.
  uplink_buffer_link_down();
  clear_sent();
  std::filesystem::remove(disk.path + "/filler");
  std::filesystem::remove(disk.path + "/filler2");
  ASSERT_TRUE(ts_test::wait_until([] { return uplink_buffer_held() == 0; }, 5s));
  EXPECT_NE(log_text().find("the journal takes messages again"), std::string::npos);
  const uint32_t left = uplink_buffer_buffered();
  EXPECT_GT(left, 0u);
  uplink_buffer_stop();
  ASSERT_TRUE(start(1000));
  EXPECT_EQ(uplink_buffer_buffered(), left);
  g_confirm_at_once.store(true);
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(left));
  auto tail = std::vector<std::string>(want.end() - left, want.end());
  EXPECT_EQ(sent_payloads(), tail);
  g_confirm_at_once.store(false);
}

// Memory for what the journal cannot take is bounded: beyond it the oldest
// held messages are dropped and counted (one line), the kept ones stay.
TEST_F(UplinkBuffer, MessagesHeldInMemoryAreBoundedTheOldestDropped) {
  SmallDisk disk(work_file("full"), "256k");
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  dir_ = disk.path + "/uplink";
  ASSERT_TRUE(start(1000));
  publish_range(0, 3);
  fill_disk(disk.path);
  const std::string big(256 * 1024, 'b');
  constexpr int kBig = 20;  // 5 MiB in all
  for (int i = 0; i < kBig; ++i)
    publish(std::to_string(i) + big);
  const uint32_t held = uplink_buffer_held();
  EXPECT_LT(held, static_cast<uint32_t>(kBig));
  EXPECT_GT(held, 0u);
  EXPECT_EQ(uplink_buffer_dropped_total(), kBig - held);
  EXPECT_EQ(uplink_buffer_buffered(), 3 + held);
  EXPECT_EQ(ts_test::count_occurrences(log_text(), "held in memory reach"), 1) << log_text();
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(3 + std::min<size_t>(held, kUplinkWindow - 3)));
  const auto s = sent_payloads();
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 3), numbered(0, 3));
  EXPECT_EQ(s[3].rfind(std::to_string(kBig - held) + "b", 0), 0u) << "the newest held ones stay";
}

// The live counts after the segment being written is cut short with a full
// window out and messages waiting, and after a reconnection: the ones lost
// with the cut leave the right count (in flight or waiting), the window
// holds (never more out since the link came up than kUplinkWindow), and
// everything left drains.
TEST_F(UplinkBuffer, TheLiveCountsAndTheWindowHoldAfterACutAndAReconnection) {
  ASSERT_TRUE(start(1000));
  uplink_buffer_link_up();
  for (int i = 0; i < kUplinkWindow + 10; ++i)
    ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
  ASSERT_TRUE(wait_sent(kUplinkWindow));
  EXPECT_EQ(uplink_buffer_in_flight(), static_cast<uint32_t>(kUplinkWindow));
  EXPECT_EQ(uplink_buffer_buffered(), static_cast<uint32_t>(kUplinkWindow + 10));
  auto files = segments();
  ASSERT_EQ(files.size(), 1u);
  // Records 0..4 stay: 11 in flight and the 10 waiting go with the cut.
  ASSERT_EQ(truncate(files[0].c_str(), kSegmentHead + 5 * kRecord + 7), 0);
  ASSERT_EQ(uplink_buffer_publish(kTopic, 2, "after", 5, nullptr), 0);
  EXPECT_NE(log_text().find("21 messages in it lost"), std::string::npos) << log_text();
  ASSERT_TRUE(wait_sent(kUplinkWindow + 1)) << "\"after\" goes at once: the window has room";
  EXPECT_EQ(uplink_buffer_in_flight(), 6u);
  EXPECT_EQ(uplink_buffer_buffered(), 6u);

  // A reconnection: the front message was out when the link dropped, so it
  // goes alone first; once confirmed the other five follow, then 30 new ones
  // fill the window.
  uplink_buffer_link_down();
  clear_sent();
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(uplink_buffer_in_flight(), 1u);
  uplink_buffer_delivered(sent()[0].seq);
  ASSERT_TRUE(wait_sent(6));
  EXPECT_EQ(uplink_buffer_in_flight(), 5u);
  EXPECT_EQ(uplink_buffer_buffered(), 5u);
  for (int i = 100; i < 130; ++i)
    ASSERT_EQ(uplink_buffer_publish(kTopic, 2, padded(i).data(), 5, nullptr), 0);
  ASSERT_TRUE(wait_sent(1 + kUplinkWindow));
  EXPECT_EQ(uplink_buffer_in_flight(), static_cast<uint32_t>(kUplinkWindow));
  EXPECT_EQ(uplink_buffer_buffered(), 35u);
  EXPECT_EQ(sent().size(), static_cast<size_t>(1 + kUplinkWindow)) << "never more than the window";
  auto want = padded_range(0, 5);
  want.push_back("after");
  for (const auto &p : padded_range(100, 111))
    want.push_back(p);
  EXPECT_EQ(sent_payloads(), want);

  // Each confirmation lets one more out, until all 36 are through.
  size_t confirmed = 1;
  while (confirmed < 36) {
    const auto now = sent();
    ASSERT_LE(now.size() - confirmed, static_cast<size_t>(kUplinkWindow));
    if (confirmed == now.size()) {
      ASSERT_TRUE(wait_sent(confirmed + 1)) << confirmed << " confirmed";
      continue;
    }
    uplink_buffer_delivered(now[confirmed].seq);
    ++confirmed;
  }
  EXPECT_EQ(uplink_buffer_buffered(), 0u);
  EXPECT_EQ(uplink_buffer_in_flight(), 0u);
}

// Stopping with a full window while a publisher still publishes and the
// library's threads confirm and release (ThreadSanitizer runs this too):
// the journal is closed under its lock, nothing of it stays open, a publish
// after the stop is refused, and the next start keeps what was kept and not
// confirmed.
TEST_F(UplinkBuffer, StopWithAFullWindowWhileAPublisherRuns) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dir_ = work_file("uplink-stop" + std::to_string(round));
    clear_sent();
    ASSERT_TRUE(start(kUplinkBufferMax));
    uplink_buffer_link_up();
    std::atomic<bool> done{false};
    std::atomic<int> kept{0};
    std::atomic<int> confirmations{0};
    std::thread publisher([&] {
      for (int i = 0; !done.load(); ++i) {
        const std::string p = "p" + std::to_string(i);
        if (uplink_buffer_publish(kTopic, 2, p.data(), static_cast<int>(p.size()), nullptr) == 0)
          kept.fetch_add(1);
      }
    });
    std::thread library([&] {
      size_t next = 0;
      while (!done.load()) {
        const auto s = sent();
        for (; next < s.size(); ++next) {
          if (next % 2 == 0) {
            uplink_buffer_released(static_cast<int>(s[next].seq));
          } else {
            uplink_buffer_delivered(s[next].seq);
            confirmations.fetch_add(1);
          }
        }
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(wait_sent(4 * kUplinkWindow));
    ASSERT_TRUE(ts_test::wait_until(
        [] { return uplink_buffer_buffered() > static_cast<uint32_t>(kUplinkWindow); }, 5s));
    uplink_buffer_stop();
    EXPECT_EQ(fds_into(dir_), 0) << "the journal is closed at the stop";
    EXPECT_NE(uplink_buffer_publish(kTopic, 2, "late", 4, nullptr), 0);
    done.store(true);
    publisher.join();
    library.join();
    ASSERT_TRUE(start(kUplinkBufferMax));
    const int left = static_cast<int>(uplink_buffer_buffered());
    EXPECT_LE(left, kept.load());
    EXPECT_GE(left, kept.load() - confirmations.load());
    uplink_buffer_stop();
  }
}

// The journal folder removed, and its parent then covered by a read-only
// mount: it cannot be made again, so what is published waits in memory (in
// order); once the mount is gone, the folder is made again within a tick,
// the held messages go to the journal and survive a restart.
TEST_F(UplinkBuffer, AFolderThatCannotBeMadeAgainIsMadeOnceItCanBe) {
  SmallDisk disk(work_file("disk"), "1m");
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  const std::string parent = disk.path + "/sub";
  ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
  dir_ = parent + "/uplink";
  ASSERT_TRUE(start(1000));
  publish_range(0, 3);
  ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  ASSERT_EQ(mount("tagstation-test", parent.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                  "size=16k"),
            0)
      << strerror(errno);
  const size_t log_before = log_text().size();
  publish_range(3, 10);
  EXPECT_EQ(uplink_buffer_held(), 7u);
  EXPECT_EQ(uplink_buffer_buffered(), 7u) << "the three in the removed folder are lost";
  ASSERT_EQ(umount2(parent.c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(ts_test::wait_until([] { return uplink_buffer_held() == 0; }, 5s));
  const std::string log = log_text().substr(log_before);
  EXPECT_EQ(ts_test::count_occurrences(log, "folder " + dir_ + " cannot be made again"), 1) << log;
  EXPECT_EQ(log.find("messages are not kept"), std::string::npos) << log;
  EXPECT_NE(log.find("folder " + dir_ + " made again"), std::string::npos) << log;
  uplink_buffer_stop();
  ASSERT_TRUE(start(1000));
  EXPECT_EQ(uplink_buffer_buffered(), 7u);
  uplink_buffer_link_up();
  ASSERT_TRUE(wait_sent(7));
  EXPECT_EQ(sent_payloads(), numbered(3, 10));
}

}  // namespace

// The window of each setting: at QoS 2 never beyond what the broker takes
// in flight (it drops the rest); auto follows the broker at QoS 2 and is
// our own bound at QoS 1, where the broker holds no count.
TEST(UplinkWindowSize, FollowsTheBrokerAtQos2) {
  struct Case {
    int32_t setting, qos, broker;
    uint32_t window;
  };
  const Case cases[] = {
      {16, 2, 20, 16},                    // the default, as before
      {16, 1, 20, 16},                    // a number is taken at QoS 1 too
      {0, 2, 20, 20},                     // auto at QoS 2: the broker's limit
      {0, 2, 5, 5},                       // ... a smaller one
      {0, 2, 65535, 1000},                // ... never beyond the largest window
      {0, 1, 20, kUplinkWindowQos1Auto},  // auto at QoS 1: ours
      {0, 1, 5, kUplinkWindowQos1Auto},   // ... the QoS 2 limit plays no part
      {50, 2, 20, 20},                    // a number above the broker's limit: cut
      {50, 1, 20, 50},                    // ... at QoS 1 not
      {1000, 1, 20, 1000},
      {5000, 1, 20, 1000},  // out of range: the largest
      {0, 2, 0, 20},        // a broker limit out of range: mosquitto's default
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.setting << " " << c.qos << " " << c.broker);
    EXPECT_EQ(uplink_window_size(c.setting, c.qos, c.broker), c.window);
  }
}
