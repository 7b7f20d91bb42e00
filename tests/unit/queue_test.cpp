// Both ring queues through their public operations: fill to the one free
// slot, retrying put, order across the index wrap, blocking take, values at
// their extremes. The queues are process-wide, so every test leaves them
// empty.
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/pause.h"
#include "support_common.h"

namespace {

using namespace std::chrono_literals;

// Puts/takes one numbered entry on the tag event queue.
struct TagQueue {
  static int try_put(uint32_t n) {
    tag_event e{};
    e.serial = n;
    e.value = static_cast<uint16_t>(n);
    return queue_tag_try_put(e);
  }
  static void put(uint32_t n) {
    ASSERT_EQ(queue_tag_put(n, static_cast<uint16_t>(n)), 0);
  }
  static uint32_t take() {
    uint32_t serial = 0;
    uint16_t value = 0;
    EXPECT_EQ(queue_tag_get(&serial, &value), 0);
    EXPECT_EQ(value, static_cast<uint16_t>(serial));
    return serial;
  }
  static uint32_t head() {
    return queue_head_for_tests(false);
  }
  static bool empty() {
    return queue_empty_for_tests(false);
  }
};

// Puts/takes one numbered block on the cloud message queue; the number is
// the block's text, followed by a fill that depends on it.
struct MessageQueue {
  static void make(uint32_t n, char *block) {
    memset(block, 0, kMessageBlockSize);
    int len = snprintf(block, kMessageBlockSize, "%u:", n);
    for (int i = len; i < 100; ++i)
      block[i] = static_cast<char>('a' + (n + i) % 26);
  }
  static int try_put(uint32_t n) {
    char block[kMessageBlockSize];
    make(n, block);
    return queue_message_try_put(block);
  }
  static void put(uint32_t n) {
    char block[kMessageBlockSize];
    make(n, block);
    ASSERT_EQ(queue_message_put(block), 0);
  }
  static uint32_t take() {
    char block[kMessageBlockSize];
    memset(block, 0x55, sizeof block);
    EXPECT_EQ(queue_message_get(block), 0);
    uint32_t n = static_cast<uint32_t>(strtoul(block, nullptr, 10));
    char expect[kMessageBlockSize];
    make(n, expect);
    EXPECT_EQ(memcmp(block, expect, kMessageBlockSize), 0) << "block " << n << " changed";
    return n;
  }
  static uint32_t head() {
    return queue_head_for_tests(true);
  }
  static bool empty() {
    return queue_empty_for_tests(true);
  }
};

template <typename Q>
class BothQueues : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(Q::empty()) << "test left entries in the queue";
  }
};

using QueueKinds = ::testing::Types<TagQueue, MessageQueue>;
TYPED_TEST_SUITE(BothQueues, QueueKinds);

TYPED_TEST(BothQueues, HoldsAtMost9999AndRetryingPutWaitsForATake) {
  using Q = TypeParam;
  for (uint32_t n = 0; n < kQueueCapacity - 1; ++n)
    ASSERT_EQ(Q::try_put(n), 0) << n;
  EXPECT_EQ(Q::try_put(99999), -1) << "the last slot must stay free";

  std::atomic<bool> stored{false};
  std::atomic<pid_t> producer_id{0};
  std::thread producer([&] {
    producer_id = ts_test::this_thread_id();
    Q::put(kQueueCapacity - 1);
    stored = true;
  });
  // The producer has slept in the put, woken for a retry that found the ring
  // still full and gone back to sleep: it must still be waiting.
  EXPECT_TRUE(ts_test::wait_until([&] { return producer_id.load() != 0; }, 30s));
  const pid_t producer_tid = producer_id.load();
  EXPECT_TRUE(ts_test::wait_thread_asleep(producer_tid, 30s));
  EXPECT_TRUE(ts_test::wait_thread_asleep(producer_tid, 30s, ts_test::thread_waits(producer_tid)));
  EXPECT_FALSE(stored.load()) << "put into a full ring must wait";
  EXPECT_EQ(Q::take(), 0u);
  EXPECT_TRUE(ts_test::wait_until([&] { return stored.load(); }, 5s));
  producer.join();
  for (uint32_t n = 1; n < kQueueCapacity; ++n)
    ASSERT_EQ(Q::take(), n);
}

TYPED_TEST(BothQueues, KeepsOrderAcrossTheIndexWrap) {
  using Q = TypeParam;
  // Rounds of 4000 puts then 4000 takes pass the wrap from 9999 to 0 at
  // least once, wherever the indexes start.
  bool wrapped = false;
  uint32_t next_put = 0;
  uint32_t next_take = 0;
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 4000; ++k)
      ASSERT_EQ(Q::try_put(next_put++), 0);
    uint32_t before = Q::head();
    for (int k = 0; k < 4000; ++k)
      ASSERT_EQ(Q::take(), next_take++);
    if (Q::head() < before)
      wrapped = true;
  }
  EXPECT_TRUE(wrapped);
}

TYPED_TEST(BothQueues, BlockedTakeReturnsTheNextPut) {
  using Q = TypeParam;
  std::atomic<bool> done{false};
  std::atomic<pid_t> consumer_id{0};
  uint32_t got = 0;
  std::thread consumer([&] {
    consumer_id = ts_test::this_thread_id();
    got = Q::take();
    done = true;
  });
  // The consumer is asleep inside the take before anything is put.
  EXPECT_TRUE(ts_test::wait_until([&] { return consumer_id.load() != 0; }, 30s));
  EXPECT_TRUE(ts_test::wait_thread_asleep(consumer_id.load(), 30s));
  EXPECT_FALSE(done.load()) << "take on an empty queue must wait";
  Q::put(4242);
  consumer.join();
  EXPECT_EQ(got, 4242u);
}

TEST(Queues, NullDestinationFailsAtOnce) {
  EXPECT_EQ(queue_tag_take(nullptr), -1);
  EXPECT_EQ(queue_message_take(nullptr), -1);
  EXPECT_EQ(queue_message_get(nullptr), -1);
}

TEST(TagEventQueue, ValuesPassUnchangedAtTheirExtremes) {
  const struct {
    uint32_t serial;
    uint16_t value;
  } cases[] = {{0, 0}, {0xFFFFFFFFu, 65535}, {0x80000000u, 0x8000}, {0x12345678u, 1}};
  for (const auto &c : cases)
    ASSERT_EQ(queue_tag_put(c.serial, c.value), 0);
  for (const auto &c : cases) {
    uint32_t serial = 1;
    uint16_t value = 1;
    ASSERT_EQ(queue_tag_get(&serial, &value), 0);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(value, c.value);
  }
}

TEST(MessageQueue, FullBlockComesOutIdentical) {
  char in[kMessageBlockSize];
  for (size_t i = 0; i < kMessageBlockSize - 1; ++i)
    in[i] = static_cast<char>(1 + i % 255);
  in[kMessageBlockSize - 1] = '\0';
  ASSERT_EQ(queue_message_put(in), 0);
  char out[kMessageBlockSize];
  memset(out, 0x7F, sizeof out);
  ASSERT_EQ(queue_message_get(out), 0);
  EXPECT_EQ(memcmp(in, out, kMessageBlockSize), 0);
  EXPECT_EQ(strlen(out), kMessageBlockSize - 1);
}

// The queue's retry waits with pause_ms, which waits the whole time even
// when a signal comes.
TEST(PauseMs, WaitsAtLeastTheGivenTime) {
  auto t0 = std::chrono::steady_clock::now();
  pause_ms(50);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
}

// The collector's batch take: it blocks on an empty queue until a put, then
// takes what is there in put order, never more than asked for, across the
// index wrap; a bad destination fails at once.
TEST(TagEventQueue, BatchTakeWaitsThenTakesWhatIsThereInOrder) {
  EXPECT_EQ(queue_tag_take_batch(nullptr, 4), -1);
  tag_event batch[300];
  EXPECT_EQ(queue_tag_take_batch(batch, 0), -1);

  std::atomic<int> got{0};
  std::atomic<pid_t> consumer_id{0};
  std::thread consumer([&] {
    consumer_id = ts_test::this_thread_id();
    got = queue_tag_take_batch(batch, 300);
  });
  // The consumer is asleep inside the take before anything is put.
  EXPECT_TRUE(ts_test::wait_until([&] { return consumer_id.load() != 0; }, 30s));
  EXPECT_TRUE(ts_test::wait_thread_asleep(consumer_id.load(), 30s));
  EXPECT_EQ(got.load(), 0) << "a batch take on an empty queue must wait";
  ASSERT_EQ(queue_tag_put(7, 70), 0);
  consumer.join();
  ASSERT_EQ(got.load(), 1);
  EXPECT_EQ(batch[0].serial, 7u);
  EXPECT_EQ(batch[0].value, 70);

  // The indexes moved on by 6000, then 9000 entries: runs of at most 256
  // pass the wrap from 9999 to 0 with nothing lost, doubled or reordered.
  for (int n = 0; n < 6000; ++n)
    ASSERT_EQ(TagQueue::try_put(static_cast<uint32_t>(n)), 0);
  for (int taken = 0; taken < 6000;)
    taken += queue_tag_take_batch(batch, 300);
  ASSERT_GT(TagQueue::head(), 999u);
  for (uint32_t n = 0; n < 9000; ++n)
    ASSERT_EQ(queue_tag_put(n, static_cast<uint16_t>(n * 3)), 0);
  uint32_t next = 0;
  while (next < 9000) {
    int n = queue_tag_take_batch(batch, 256);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 256);
    for (int i = 0; i < n; ++i, ++next) {
      ASSERT_EQ(batch[i].serial, next);
      ASSERT_EQ(batch[i].value, static_cast<uint16_t>(next * 3));
    }
  }
  EXPECT_TRUE(TagQueue::empty());
}

}  // namespace
