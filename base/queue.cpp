// Blocking ring queues: the two queues' statics and their operations.
// See queue.h for the design; callers are the tag event thread, the
// distinct-tag collector, the MQTT message callback and the dispatcher.
#include "base/queue.h"

#include "base/counters.h"
#include "base/pause.h"

// The tag event queue: producer "uart_back", consumer "rm_dup_tag".
static struct {
  tag_event slots[kQueueCapacity];
  uint32_t head = 0;  // next entry to take, 0 ... 9999
  uint32_t tail = 0;  // next free slot, 0 ... 9999
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
} s_tag_queue;

// The cloud message queue: producer the MQTT message callback, consumer
// "mqtt_recv".
static struct {
  // At 1024 bytes a slot this array takes 10,240,000 bytes, which suits static storage but not a
  // thread's stack.
  message_block slots[kQueueCapacity];
  uint32_t head = 0;
  uint32_t tail = 0;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
} s_message_queue;

// The ring holds only references into the record above. The initialisers follow blocking_ring's
// member order; head and tail share a type, so swapping them would still compile.
static blocking_ring<tag_event, kQueueCapacity> s_tag_ring{
    s_tag_queue.slots, s_tag_queue.head, s_tag_queue.tail, s_tag_queue.mutex, s_tag_queue.cv};
static blocking_ring<message_block, kQueueCapacity> s_message_ring{
    s_message_queue.slots, s_message_queue.head, s_message_queue.tail, s_message_queue.mutex,
    s_message_queue.cv};

// Depth bookkeeping of one put (rc 0: stored, -1: full) and one take.
static int queue_counted_in(int rc, queue_gauges &q) {
  // Runs after put has released the mutex, so the consumer may take an entry and count it out
  // before it is counted in here.
  if (rc == 0) {
    counters_queue_in(q);
  } else {
    count_add(q.full);
  }
  return rc;
}

static int queue_counted_out(int rc, queue_gauges &q) {
  // A take gives -1 only for a null out, when nothing left the ring.
  if (rc == 0)
    counters_queue_out(q);
  return rc;
}

int queue_tag_try_put(tag_event e) {
  return queue_counted_in(s_tag_ring.put(e), g_counters.tag_queue);
}

int queue_tag_take(tag_event *out) {
  return queue_counted_out(s_tag_ring.take(out), g_counters.tag_queue);
}

int queue_tag_put(uint32_t serial, uint16_t value) {
  tag_event e{};
  e.serial = serial;
  e.value = value;
  // Sleeps without the mutex, so the consumer can drain the ring meanwhile. Each refused try goes
  // through the full counter again.
  while (queue_tag_try_put(e) == -1)
    pause_ms(1000);
  return 0;
}

int queue_tag_get(uint32_t *serial, uint16_t *value) {
  tag_event e{};
  int rc = queue_tag_take(&e);
  if (rc == 0) {
    // A null pointer skips that field only; the entry has left the ring all the same.
    if (serial != nullptr)
      *serial = e.serial;
    if (value != nullptr)
      *value = e.value;
  }
  return rc;
}

int queue_tag_take_batch(tag_event *out, int max) {
  int n = s_tag_ring.take_some(out, max);
  // One gauge update covers the whole run: with 10 entries waiting and max 64, n is 10. A refused
  // call's -1 becomes 0.
  counters_queue_out(g_counters.tag_queue, n > 0 ? n : 0);
  return n;
}

int queue_message_try_put(const void *block) {
  if (block == nullptr)
    return -1;
  message_block entry;
  // Copies all 1024 bytes whatever the text length, so the caller's block must be that large.
  memcpy(entry.text, block, kMessageBlockSize);
  return queue_counted_in(s_message_ring.put(entry), g_counters.message_queue);
}

int queue_message_take(void *block) {
  if (block == nullptr)
    return -1;
  message_block entry;
  int rc = queue_counted_out(s_message_ring.take(&entry), g_counters.message_queue);
  if (rc == 0)
    memcpy(block, entry.text, kMessageBlockSize);
  return rc;
}

int queue_message_put(const void *block) {
  if (block == nullptr)
    return -1;
  message_block copy;
  memcpy(copy.text, block, kMessageBlockSize);
  // copy.text is never null, so -1 can only mean a full ring here and the loop cannot spin on a
  // bad argument.
  while (queue_message_try_put(copy.text) == -1)
    pause_ms(1000);
  return 0;
}

int queue_message_get(void *block) {
  if (block == nullptr)
    return -1;
  message_block copy;
  int rc = queue_message_take(copy.text);
  if (rc == 0)
    memcpy(block, copy.text, kMessageBlockSize);
  return rc;
}

uint32_t queue_head_for_tests(bool message) {
  pthread_mutex_t &m = message ? s_message_ring.mutex : s_tag_ring.mutex;
  (void)pthread_mutex_lock(&m);
  uint32_t h = message ? s_message_ring.head : s_tag_ring.head;
  (void)pthread_mutex_unlock(&m);
  return h;
}

bool queue_empty_for_tests(bool message) {
  pthread_mutex_t &m = message ? s_message_ring.mutex : s_tag_ring.mutex;
  (void)pthread_mutex_lock(&m);
  // Both indexes are compared under one hold of the mutex; the answer may be outdated once it is
  // released.
  bool e =
      message ? s_message_ring.head == s_message_ring.tail : s_tag_ring.head == s_tag_ring.tail;
  (void)pthread_mutex_unlock(&m);
  return e;
}
