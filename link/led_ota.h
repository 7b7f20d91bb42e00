// Tag firmware update: the update key watcher ("ota") and the sender of the
// tag firmware image to the radio module ("do_ota").
//
// Update mode is entered by holding the update key (GPIO 63, active low)
// for three key polls; the status LED (GPIO 113) then blinks. The sender
// takes the first file matching ota/F8*.bin in the working directory and
// writes it to uartSend as the update head frame and 4096-byte chunks. The
// acknowledgement thread ("uart_ack", link/transmit.cpp) ends update mode on
// the second OO word. Update mode, its confirmation and the module gate
// belong to link/transmit: the key watcher enters update mode with
// transmit_ota_begin, the sender reads the flags with transmit_flags_get and
// takes the gate with the same compare-and-exchange (module_gate_try_take)
// as the dispatcher, so the two never write frames to the module at the same
// time.
#pragma once

// Key polls with the key pressed that enter update mode.
constexpr int kOtaKeyReadings = 3;
// Size of one image chunk written to the module.
constexpr int kOtaChunkSize = 4096;
// Largest image the 24-bit length of the head frame can describe.
constexpr int kOtaMaxImageBytes = 0xFFFFFF;

// Thread entries; the argument is not used; neither returns.
void *thread_ota(void *arg);
void *thread_do_ota(void *arg);

// The key watcher loop of "ota": blinks the LED while update mode is on,
// otherwise polls the key every 100 ms. Never returns.
void led_ota_key_loop();

// One transfer of the tag firmware file. Returns 0 when nothing was sent
// (no file, unreadable, too large for the head frame, or the module gate was
// taken by the dispatcher first; the gate is then left as it was), otherwise
// the result of the last chunk write. Caller: "do_ota".
int led_ota_transfer();

// Writes the path of the first file matching ota/F8*.bin (from the listing
// of "ls ota/F8*.bin") into `path`, a 128-byte buffer zeroed by the caller
// (left empty when nothing matches), and returns the version from its name:
// third '_' field, then third '.' field, read as a decimal number (0 when it
// has no leading digits). Logs "ver:%d". Any thread; runs in the working
// directory.
int led_ota_version(char *path);
