// Blocking ring queues that hand work from one producer thread to one
// consumer thread.
//
// Two queues share one ring design (blocking_ring below, a template over the
// entry type and the capacity):
//  - the tag event queue: tag serial and battery value, from the tag event
//    thread ("uart_back") to the distinct-tag collector ("rm_dup_tag");
//  - the cloud message queue: 1024-byte payload blocks, from the MQTT
//    message-arrival callback to the cloud command dispatcher ("mqtt_recv").
// Storage, indexes, mutex and condition variable of each queue are
// file-private statics of queue.cpp, one record per queue; other modules
// reach them only through the operations below. Every index and slot is touched only under the
// queue's mutex; no thread ever holds both mutexes. The consumer sleeps on the
// condition variable while its ring is empty; a producer that finds its ring
// full retries once a second. No operation allocates memory.
//
// A put signals the condition variable after it has released the mutex: a
// consumer woken while the producer still held it would at once block on
// the mutex and have to be woken a second time (two more futex calls and a
// context switch per entry). The consumer tests the ring under the mutex
// before it waits, so no signal is lost either way.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>

// One entry of the tag event queue.
struct tag_event {
  uint32_t serial;  // tag serial number
  uint16_t value;   // battery value reported with it
};

// Size of one cloud message block: a terminated payload text of at most
// 1023 characters, the rest zero.
constexpr uint32_t kMessageBlockSize = 1024;
// Slots per ring; one always stays free, so a ring holds at most 9999 entries.
constexpr uint32_t kQueueCapacity = 10000;

// One entry of the cloud message queue.
struct message_block {
  char text[kMessageBlockSize];
};

// The ring over one queue's storage. Empty when head == tail, full when the
// slot after tail (wrapping from Capacity-1 to 0) is head.
template <typename Entry, uint32_t Capacity>
struct blocking_ring {
  Entry (&slots)[Capacity];
  uint32_t &head;
  uint32_t &tail;
  pthread_mutex_t &mutex;
  pthread_cond_t &cv;

  // Copies e into the ring. Returns 0, or -1 when the ring is full (nothing
  // changes). Signals the consumer in both cases, once the mutex is
  // released. Never blocks on a condition.
  int put(const Entry &e) {
    (void)pthread_mutex_lock(&mutex);
    uint32_t next = tail + 1;
    if (next > Capacity - 1)
      next = 0;
    int result = -1;
    if (next != head) {
      memset(&slots[tail], 0, sizeof(Entry));
      slots[tail] = e;
      tail = next;
      result = 0;
    }
    (void)pthread_mutex_unlock(&mutex);
    (void)pthread_cond_signal(&cv);
    return result;
  }

  // Waits until an entry is there, takes it and copies it to *out after the
  // mutex is released. Returns 0, or -1 at once when out is null.
  int take(Entry *out) {
    if (out == nullptr)
      return -1;
    Entry local;
    (void)pthread_mutex_lock(&mutex);
    while (head == tail)
      (void)pthread_cond_wait(&cv, &mutex);
    local = slots[head];
    head = head + 1;
    if (head > Capacity - 1)
      head = 0;
    (void)pthread_mutex_unlock(&mutex);
    *out = local;
    return 0;
  }

  // Waits until an entry is there, then takes up to max entries in put
  // order into out[0..] under one hold of the mutex. Returns the count
  // taken (at least 1), or -1 at once when out is null or max < 1.
  int take_some(Entry *out, int max) {
    if (out == nullptr || max < 1)
      return -1;
    (void)pthread_mutex_lock(&mutex);
    while (head == tail)
      (void)pthread_cond_wait(&cv, &mutex);
    int n = 0;
    while (n < max && head != tail) {
      out[n++] = slots[head];
      head = head + 1;
      if (head > Capacity - 1)
        head = 0;
    }
    (void)pthread_mutex_unlock(&mutex);
    return n;
  }
};

// Tag event queue. queue_tag_try_put: 0 when stored, -1 when full. queue_tag_take: -1 at once
// when out is null, else waits for an entry and returns 0.
// queue_tag_put retries queue_tag_try_put once a second until stored; returns 0.
// queue_tag_get waits for an entry; returns what queue_tag_take returned.
// Producer: the tag event thread; consumer: the distinct-tag collector.
int queue_tag_try_put(tag_event e);
int queue_tag_take(tag_event *out);
int queue_tag_put(uint32_t serial, uint16_t value);
int queue_tag_get(uint32_t *serial, uint16_t *value);
// Waits for an entry like queue_tag_take, then takes every entry there, up to max,
// in put order: one wake-up for a run of sightings. Returns the count (at
// least 1), or -1 at once when out is null or max < 1. Consumer: the
// distinct-tag collector.
int queue_tag_take_batch(tag_event *out, int max);

// Cloud message queue; every block is exactly kMessageBlockSize bytes.
// queue_message_try_put: 0 when copied in, -1 when full. queue_message_take: -1 at once when block
// is null, else waits for an entry, copies it out and returns 0.
// queue_message_put retries queue_message_try_put once a second until stored; returns 0.
// queue_message_get waits for an entry; returns what queue_message_take returned.
// Producer: the MQTT message-arrival callback; consumer: the dispatcher.
int queue_message_try_put(const void *block);
int queue_message_take(void *block);
int queue_message_put(const void *block);
int queue_message_get(void *block);

// Test seam: the head index (next entry to take, 0 ... 9999) of the tag
// event queue (`message` false) or the cloud message queue (true), and
// whether that ring is empty, each read under the queue's mutex.
uint32_t queue_head_for_tests(bool message);
bool queue_empty_for_tests(bool message);
