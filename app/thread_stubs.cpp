// Weak stand-ins for the station's routines that live in other modules.
//
// Every thread entry and cross-module routine that main() calls has a weak
// definition here, so the station links and runs while a module is being
// written; the module's own (strong) definition replaces it at link time.
// A stand-in thread names itself and parks.
#include <sys/prctl.h>
#include <unistd.h>

#include "app/threads.h"
#include "base/ping.h"
#include "cloud/credentials.h"
#include "link/uart_utils.h"

void thread_park_forever() {
  for (;;) (void)pause();
}

#define PARKED_THREAD(entry, name)                 \
  __attribute__((weak)) void *entry(void *) {      \
    (void)prctl(PR_SET_NAME, name, 0, 0, 0);       \
    thread_park_forever();                         \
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

__attribute__((weak)) uart_port uartSend = {-1, 0, {}};
__attribute__((weak)) uart_port uartRecvData = {-1, 0, {}};
__attribute__((weak)) uart_port uartRecvBack = {-1, 0, {}};

__attribute__((weak)) int uart_open(uart_port *port, const char *) {
  if (port != nullptr) port->fd = -1;
  return -1;
}

__attribute__((weak)) int uart_init(uart_port *port, int, int, int, int, int) {
  return port == nullptr ? -1 : port->fd;
}

__attribute__((weak)) int ping(const char *) {
  return -1;
}

__attribute__((weak)) int getDevRawPassword(const char *) {
  return 0;
}

__attribute__((weak)) int mqtt_init() {
  return -1;
}
