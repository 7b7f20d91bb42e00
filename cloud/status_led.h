// The status LED while the cloud link is up: the thread "led_blink".
//
// The session's connected callback (a Paho library thread) calls
// status_led_blink_start after every connection; the first call starts the
// blink thread, which blinks GPIO 113 at 1 Hz for the life of the process
// (led_running is only ever set to 1). A connection failure drives the LED
// to 0 once through the board layer (board_status_led); the blinking goes on.
// Shares nothing with other modules: its run flag and the started mark are
// its own.
#pragma once

// Sets led_running and starts the blink thread unless it runs already (at
// most one exists); a thread that cannot be created is logged
// ("led_blink thread create error: <reason>") and tried again at the next
// call. Library threads.
void status_led_blink_start();

// Entry of "led_blink": 1 Hz on GPIO 113 while led_running. Logs "Failed to
// open GPIO" and returns when the value file cannot be opened. Returns null.
void *led_blink_thread(void *arg);
