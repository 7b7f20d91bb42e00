// The status LED while the cloud link is up. See status_led.h.
//
// Threads: status_led_blink_start runs on the library threads (connected
// callback); led_blink_thread is the detached thread "led_blink".
#include "cloud/status_led.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/board.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/raii.h"

namespace {

// The blink thread's state (writer: the connected callback; reader: the
// blink thread).
struct status_led_state {
  std::atomic<int> led_running{1};   // run flag of the blink thread; only ever set to 1
  std::atomic<bool> started{false};  // a blink thread was started
};

status_led_state s;

// One LED state; a failed write shows as a missed blink and nothing more.
void led_write(int fd, char state) {
  if (pwrite(fd, &state, 1, 0) != 1)
    return;
}

}  // namespace

void status_led_blink_start() {
  s.led_running.store(1);
  if (s.started.exchange(true))
    return;
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_t led_thread;  // detached: the handle is not kept
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    err = pthread_create(&led_thread, &attr, led_blink_thread, nullptr);
    (void)pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    station_log("led_blink thread create error: %s\n", strerror(err));
    s.started.store(false);
  }
}

void *led_blink_thread(void *) {
  (void)prctl(PR_SET_NAME, "led_blink", 0, 0, 0);
  fd_guard fd(board_status_led_open());
  if (fd.get() < 0) {
    station_log("Failed to open GPIO\n");
    return nullptr;
  }
  // Written at offset 0: the value file then holds the present state, also
  // on the simulated board where it is a plain file.
  while (s.led_running.load() != 0) {
    led_write(fd.get(), '1');
    pause_ms(500);
    led_write(fd.get(), '0');
    pause_ms(500);
  }
  return nullptr;
}
