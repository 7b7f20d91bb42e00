// Tag event intake and search aggregation: the threads "uart_back",
// "uart_data", "rm_dup_tag" and "tag_search". See tag_events.h.
#include "link/tag_events.h"

#include <json-c/json.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/station.h"
#include "app/threads.h"
#include "base/counters.h"
#include "base/debug_print.h"
#include "base/queue.h"
#include "cloud/mqtt_utils.h"
#include "link/transmit.h"
#include "link/uart_can.h"

namespace {

// Held for one insertion into onlyTags and for the whole copy.
pthread_mutex_t g_only_tags_lock = PTHREAD_MUTEX_INITIALIZER;

void pause_ms(long ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Reads one event frame from `port`. A read that gives up without waiting
// (line closed, descriptor not open) is followed by a 100 ms pause so that
// the reading thread does not spin; a read that waited for its time-out
// goes straight on. Returns the reader's result.
int read_event(uart_port *port, uint32_t *serial, uint8_t *type, uint16_t *battery,
               uint16_t *version) {
  uint16_t out1 = 0, out11 = 0;
  uint8_t out3 = 0, out4 = 0, out6 = 0, out9 = 0, out10 = 0;
  uint32_t out12 = 0;
  int64_t start = transmit_monotonic_ms();
  int rc = uart_data_receive_data_back(port, &out1, serial, &out3, &out4, type, &out6, battery,
                                       version, &out9, &out10, &out11, &out12);
  if (rc == -1 && transmit_monotonic_ms() - start < 100)
    pause_ms(100);
  return rc;
}

json_object *tag_entry(uint32_t serial, uint16_t battery) {
  char sn[16];
  char bat[16];
  (void)snprintf(sn, sizeof sn, "%08X", serial);
  (void)snprintf(bat, sizeof bat, "%d", battery);
  json_object *entry = json_object_new_object();
  if (entry == nullptr)
    return nullptr;
  (void)json_object_object_add(entry, "sn", json_object_new_string(sn));
  (void)json_object_object_add(entry, "battery", json_object_new_string(bat));
  return entry;
}

void send_batch(json_object *lights) {
  (void)mqtt_server_light_status_report(stationsn, mqtt_parm.messageId, "1", lights);
}

// Builds the lights array of snapshot entries [from, to), logging each.
json_object *batch_array(int from, int to) {
  json_object *lights = json_object_new_array();
  for (int i = from; i < to; ++i) {
    const seen_tag &t = onlyTagsNew[i];
    station_log("onlyTags:%08X,%04x\n", t.serial, t.value);
    json_object *entry = tag_entry(t.serial, t.value);
    if (lights != nullptr && entry != nullptr) {
      (void)json_object_array_add(lights, entry);
    } else if (entry != nullptr) {
      (void)json_object_put(entry);
    }
  }
  return lights;
}

}  // namespace

void tag_event_handle(uint32_t serial, uint8_t type, uint16_t battery, uint16_t version) {
  count_add(g_counters.tag_events[type == kTagEventKeyDown    ? EVENT_KEY
                                  : type == kTagEventLightOff ? EVENT_LIGHT_OFF
                                                              : EVENT_OTHER]);
  (void)PutDataIntoQueue(serial, battery);
  if (type == kTagEventLightOff) {
    (void)light_off_tag_report(serial, battery);
  } else if (type == kTagEventKeyDown) {
    station_log("key down tag:%08x,battery:%04x,version:%4x\n", serial, battery, version);
  }
}

int light_off_tag_report(uint32_t serial, uint16_t battery) {
  json_object *lights = json_object_new_array();
  json_object *entry = tag_entry(serial, battery);
  if (lights != nullptr && entry != nullptr) {
    (void)json_object_array_add(lights, entry);
  } else if (entry != nullptr) {
    (void)json_object_put(entry);
  }
  char id[20];
  myrand(id, 19);
  return mqtt_server_light_status_report(stationsn, id, "2", lights);
}

int addOnlyTag(uint32_t serial, uint16_t battery) {
  auto now = static_cast<uint32_t>(getCurrentTime());
  int result = 0;
  (void)pthread_mutex_lock(&g_only_tags_lock);
  int count = tagCount.load();
  int found = -1;
  for (int i = 0; i < count; ++i) {
    if (onlyTags[i].serial == serial) {
      found = i;
      break;
    }
  }
  if (found >= 0) {
    onlyTags[found].last_seen = now;
  } else if (count < kOnlyTagsCapacity) {
    onlyTags[count] = seen_tag{serial, battery, now};
    tagCount.store(count + 1);
    result = 1;
  } else {
    result = -1;
  }
  (void)pthread_mutex_unlock(&g_only_tags_lock);
  if (result < 0)
    station_log("onlyTags full (%d tags), tag:%08X not recorded\n", count, serial);
  return result;
}

void copyOnlyTag() {
  int n = 0;
  (void)pthread_mutex_lock(&g_only_tags_lock);
  int count = tagCount.load();
  int64_t now = getCurrentTime();
  for (int i = 0; i < count; ++i) {
    if (now - static_cast<int64_t>(onlyTags[i].last_seen) <= kSearchRecency) {
      onlyTagsNew[n++] = onlyTags[i];
    }
  }
  (void)pthread_mutex_unlock(&g_only_tags_lock);
  tagCountNew.store(n);
  station_log("tagCountNew:%d\n", n);
}

void search_tag_report() {
  copyOnlyTag();
  station_log("%s tagCount:%d\n", "search_tag_report", tagCount.load());
  station_log("%s tagCountNew:%d\n", "search_tag_report", tagCountNew.load());
  int n = tagCountNew.load();
  if (n <= kSearchBatch) {
    json_object *lights = batch_array(0, n);
    station_log("report_num:%d\n", n);
    send_batch(lights);
  } else {
    int blocks = n / kSearchBatch;
    for (int b = 0; b < blocks; ++b) {
      json_object *lights = batch_array(b * kSearchBatch, (b + 1) * kSearchBatch);
      station_log("report_num:%d\n", (b + 1) * kSearchBatch);
      send_batch(lights);
    }
    json_object *lights = batch_array(blocks * kSearchBatch, n);
    station_log("report_num:%d\n", n);
    send_batch(lights);
  }
  mqtt_service_reply(stationsn, mqtt_parm.messageId, "ok", 1, productid);
  tagCountNew.store(0);
  memset(onlyTagsNew, 0, sizeof onlyTagsNew);
}

int search_window_check() {
  searchTimeNew.store(static_cast<int32_t>(getCurrentTime()));
  // Signed 32-bit arithmetic, wrapping like the stored values.
  auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(searchTimeNew.load()) -
                                      static_cast<uint32_t>(searchTimeOld.load()));
  auto limit = static_cast<int32_t>(static_cast<uint32_t>(searchTimeOut.load()) -
                                    static_cast<uint32_t>(kSearchReportMargin));
  if (elapsed < limit)
    return 0;
  isSearchReport.store(1);
  search_tag_report();
  isSearchReport.store(0);
  isSearchLabelOn.store(0);
  return 1;
}

int tag_table_copy(seen_tag *out, int cap) {
  if (out == nullptr || cap <= 0)
    return 0;
  (void)pthread_mutex_lock(&g_only_tags_lock);
  int n = tagCount.load();
  if (n > cap)
    n = cap;
  memcpy(out, onlyTags, sizeof(seen_tag) * static_cast<size_t>(n));
  (void)pthread_mutex_unlock(&g_only_tags_lock);
  return n;
}

void tag_tables_reset() {
  (void)pthread_mutex_lock(&g_only_tags_lock);
  memset(onlyTags, 0, sizeof onlyTags);
  tagCount.store(0);
  (void)pthread_mutex_unlock(&g_only_tags_lock);
  memset(onlyTagsNew, 0, sizeof onlyTagsNew);
  tagCountNew.store(0);
}

void *thread_uart_recv_back(void *) {
  (void)prctl(PR_SET_NAME, "uart_back", 0, 0, 0);
  for (;;) {
    uint32_t serial = 0;
    uint8_t type = 0;
    uint16_t battery = 0, version = 0;
    if (read_event(&uartRecvBack, &serial, &type, &battery, &version) < 0)
      continue;
    tag_event_handle(serial, type, battery, version);
  }
}

void *thread_uart_recv_data(void *) {
  (void)prctl(PR_SET_NAME, "uart_data", 0, 0, 0);
  for (;;) {
    uint32_t serial = 0;
    uint8_t type = 0;
    uint16_t battery = 0, version = 0;
    (void)read_event(&uartRecvData, &serial, &type, &battery, &version);
  }
}

void *thread_remove_duplicate_tag(void *) {
  (void)prctl(PR_SET_NAME, "rm_dup_tag", 0, 0, 0);
  for (;;) {
    while (isSearchReport.load() != 0)
      pause_ms(10);
    uint32_t serial = 0;
    uint16_t battery = 0;
    if (GetDataFromQueue(&serial, &battery) != 0)
      continue;
    (void)addOnlyTag(serial, battery);
  }
}

void *thread_tag_search_send(void *) {
  (void)prctl(PR_SET_NAME, "tag_search", 0, 0, 0);
  for (;;) {
    if (isSearchLabelOn.load() == 0) {
      pause_ms(100);
      continue;
    }
    pause_ms(10000);
    (void)search_window_check();
  }
}
