// The event ring: a reader that falls behind is told exactly how many events
// it lost and keeps only whole records, with many producers at once; nothing
// is claimed while nobody watches; a reader about to sleep is woken once.
#include "base/event_ring.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A record whose fields all derive from (producer, n), so that a record
// mixed from two writes is caught.
ring_event made(uint32_t producer, uint32_t n) {
  ring_event e{};
  e.kind = RING_KEY;
  e.serial = producer << 24 | n;
  e.battery = static_cast<uint16_t>(n * 7 + producer);
  e.version = static_cast<uint16_t>(n ^ 0x5A5A);
  e.line = static_cast<uint8_t>(producer);
  for (size_t i = 0; i + 1 < sizeof e.id; ++i)
    e.id[i] = static_cast<char>('a' + (n + i) % 26);
  return e;
}

bool whole(const ring_event &e) {
  const uint32_t producer = e.serial >> 24, n = e.serial & 0xFFFFFF;
  const ring_event want = made(producer, n);
  return e.kind == want.kind && e.battery == want.battery && e.version == want.version &&
         e.line == want.line && memcmp(e.id, want.id, sizeof e.id) == 0;
}

class EventRing : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ring_reset_for_tests();
  }
  void TearDown() override {
    event_ring_reset_for_tests();
  }
};

TEST_F(EventRing, NothingIsClaimedWhileNobodyWatches) {
  event_ring_put(made(1, 1));
  event_ring_note(RING_GATE_OPEN);
  event_ring_tag(RING_KEY, 0x00A1B2C3, 3000, 0x0102, 0x81, 2);
  event_ring_command(RING_REPLY, nullptr, "id", "ok");
  EXPECT_EQ(event_ring_head(), 0u);
  uint64_t pos = event_ring_join();
  event_ring_leave();
  event_ring_note(RING_GATE_OPEN);
  EXPECT_EQ(event_ring_head(), pos);
}

// One producer writes `written` events before the reader reads at all: the
// reader gets the newest min(written, ring) in order and is told of the rest.
TEST_F(EventRing, AReaderBehindIsMovedUpAndToldHowManyItLost) {
  struct Case {
    uint32_t written;
    uint64_t read, lost;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 0},
      {kEventRingSize - 1, kEventRingSize - 1, 0},
      {kEventRingSize, kEventRingSize, 0},
      {kEventRingSize + 1, kEventRingSize, 1},
      {3 * kEventRingSize + 37, kEventRingSize, 2 * kEventRingSize + 37},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    event_ring_reset_for_tests();
    uint64_t pos = event_ring_join();
    const uint64_t start = pos;
    for (uint32_t n = 0; n < c.written; ++n)
      event_ring_put(made(0, n));
    uint64_t lost = 0, read = 0;
    ring_event e{};
    int rc;
    while ((rc = event_ring_read(&pos, &e, &lost)) == 1) {
      ASSERT_TRUE(whole(e));
      // In order, and the ones kept are the newest.
      EXPECT_EQ(e.seq, start + lost + read);
      EXPECT_EQ(e.serial & 0xFFFFFF, lost + read);
      ++read;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(lost, c.lost);
    EXPECT_FALSE(event_ring_pending(pos));
    // Later events come on from where the reader stands.
    event_ring_put(made(0, c.written));
    EXPECT_TRUE(event_ring_pending(pos));
    ASSERT_EQ(event_ring_read(&pos, &e, &lost), 1);
    EXPECT_EQ(e.serial & 0xFFFFFF, c.written);
    EXPECT_EQ(lost, c.lost);
    event_ring_leave();
  }
}

// Many producers write far more than the ring holds before the reader reads:
// it gets at most one ring of whole records, in order, and is told of all
// the rest. (A producer preempted while it writes a slot makes the newer
// producers of that slot drop theirs; the reader finds the slot holding an
// older event, as it would while a write is under way, and with every
// producer done it counts that event lost at once instead of after
// kEventRingStallMs.)
TEST_F(EventRing, ManyProducersOverrunTheRingAndTheCountStaysExact) {
  constexpr int kProducers = 8;
  constexpr uint32_t kEach = 5000;
  uint64_t pos = event_ring_join();
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p)
    producers.emplace_back([p] {
      for (uint32_t n = 0; n < kEach; ++n)
        event_ring_put(made(p, n));
    });
  for (auto &t : producers)
    t.join();
  uint64_t lost = 0, read = 0, last_seq = 0;
  ring_event e{};
  for (int rc; (rc = event_ring_read(&pos, &e, &lost)) != 0;) {
    if (rc == -1) {
      event_ring_skip(&pos, &lost);
      continue;
    }
    ASSERT_TRUE(whole(e)) << e.serial;
    if (read > 0) {
      EXPECT_GT(e.seq, last_seq);
    }
    last_seq = e.seq;
    ++read;
  }
  EXPECT_LE(read, static_cast<uint64_t>(kEventRingSize));
  EXPECT_GT(read, 0u);
  EXPECT_EQ(read + lost, static_cast<uint64_t>(kProducers) * kEach);
  event_ring_leave();
}

// Producers and a reader at once, the reader yielding every 64 records so
// that it is lapped again and again and copies slots while they are being
// rewritten (with a core per thread, a reader without the stamp check after
// its copy keeps torn records here on every run): every record it keeps is
// whole, numbered in order, and what it read and lost adds up to what was
// written.
TEST_F(EventRing, AReaderRacingTheProducersKeepsOnlyWholeRecords) {
  constexpr int kProducers = 4;
  constexpr uint32_t kEach = 20000;
  uint64_t pos = event_ring_join();
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p)
    producers.emplace_back([p, &running] {
      for (uint32_t n = 0; n < kEach; ++n)
        event_ring_put(made(p, n));
      running.fetch_sub(1);
    });
  uint64_t lost = 0, read = 0, last_seq = 0;
  int torn = 0, out_of_order = 0;
  ring_event e{};
  for (;;) {
    const bool done = running.load() == 0;
    int rc = event_ring_read(&pos, &e, &lost);
    if (rc == 1) {
      torn += whole(e) ? 0 : 1;
      out_of_order += read > 0 && e.seq <= last_seq ? 1 : 0;
      last_seq = e.seq;
      ++read;
      if (read % 64 == 0)
        std::this_thread::yield();
      continue;
    }
    if (rc == 0 && done)
      break;
    if (rc == -1 && done)
      event_ring_skip(&pos, &lost);  // left unfilled by a dropped write
    else
      std::this_thread::yield();  // -1: a slot still being written
  }
  for (auto &t : producers)
    t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(read + lost, static_cast<uint64_t>(kProducers) * kEach);
  EXPECT_GT(read, 0u);
  event_ring_leave();
}

// The reader announces its sleep; the first event wakes it through the
// eventfd, the next ones do not write it again; once awake, nothing does.
TEST_F(EventRing, AReaderAboutToSleepIsWokenOnce) {
  const int fd = event_ring_wake_fd();
  ASSERT_GE(fd, 0);
  uint64_t pos = event_ring_join();
  auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  event_ring_note(RING_CLOUD_UP);
  EXPECT_FALSE(readable()) << "an awake reader is not woken";
  event_ring_sleep_begin();
  event_ring_note(RING_CLOUD_DOWN);
  event_ring_note(RING_GATE_TAKEN);
  ASSERT_TRUE(readable());
  uint64_t count = 0;
  ASSERT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  event_ring_sleep_end();
  EXPECT_FALSE(readable());
  uint64_t lost = 0;
  ring_event e{};
  for (uint8_t kind : {RING_CLOUD_UP, RING_CLOUD_DOWN, RING_GATE_TAKEN}) {
    ASSERT_EQ(event_ring_read(&pos, &e, &lost), 1);
    EXPECT_EQ(e.kind, kind);
  }
  EXPECT_EQ(lost, 0u);
  event_ring_leave();
}

}  // namespace
