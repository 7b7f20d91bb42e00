// Worker threads whose loops are not part of the station yet: each names
// itself and parks. An entry moves out of this file when its loop is written.
#include <sys/prctl.h>
#include <unistd.h>

#include "app/threads.h"

void thread_park_forever() {
  for (;;) (void)pause();
}

#define PARKED_THREAD(entry, name)              \
  void *entry(void *) {                         \
    (void)prctl(PR_SET_NAME, name, 0, 0, 0);    \
    thread_park_forever();                      \
  }

PARKED_THREAD(thread_feed_watchdog, "watchdog")
PARKED_THREAD(thread_reboot, "reboot")
PARKED_THREAD(thread_uart_recv_ack, "uart_ack")
PARKED_THREAD(thread_uart_recv_data, "uart_data")
PARKED_THREAD(thread_uart_recv_back, "uart_back")
PARKED_THREAD(thread_mqtt_recv, "mqtt_recv")
PARKED_THREAD(thread_tag_search_send, "tag_search")
PARKED_THREAD(thread_remove_duplicate_tag, "rm_dup_tag")
PARKED_THREAD(thread_removelog, "removelog")
PARKED_THREAD(thread_ota, "ota")
PARKED_THREAD(thread_do_ota, "do_ota")
PARKED_THREAD(thread_mqtt, "mqtt")
