// Command transmit sequencing: the acknowledgement thread "uart_ack", the
// payload frames it builds from mqtt_parm, and the module gate. See
// transmit.h for the design.
#include "link/transmit.h"

#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/board.h"
#include "base/bytes.h"
#include "base/counters.h"
#include "base/debug_print.h"
#include "base/pause.h"
#include "base/settings.h"
#include "link/uart_can.h"

mqtt_parm_t mqtt_parm{};

char lightsn1[9];
char lightsn2[9];
char lightsn3[9];
char lightsn4[9];
char lightsn5[9];
std::atomic<int32_t> lightsnNum{0};

std::atomic<uint8_t> isLightOn{0};
std::atomic<uint8_t> isLightOnByRule{0};
std::atomic<uint8_t> isLabelUp{0};
std::atomic<uint8_t> isSendComEnd{1};
std::atomic<uint8_t> isOtaEnable{0};
std::atomic<uint8_t> isLEDOtaSuccess{0};
std::atomic<int32_t> otaCount{0};

namespace {

// Monotonic time at which the gate was last taken; read by the time-out.
std::atomic<int64_t> g_gate_taken_ms{0};

// Held while a payload is built from mqtt_parm and while the gate time-out
// clears the mode flags and reopens the gate. Without it a ready word that
// comes just before the time-out would have the payload read mqtt_parm while
// the dispatcher, finding the gate open, already writes the next command.
std::mutex g_payload_lock;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of the digits in `base` at the start of text (after white space, a
// sign and, in base 16, a 0x prefix), modulo 2^32. Arithmetic is unsigned
// so that any number of digits only wraps.
uint32_t text_value(const char *text, int base) {
  if (text == nullptr)
    return 0;
  const char *p = text;
  while (is_space(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0) {
    p += 2;
  }
  uint32_t value = 0;
  for (int d = digit_value(*p, base); d >= 0; d = digit_value(*++p, base)) {
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  return negative ? 0u - value : value;
}

}  // namespace

uint8_t colour_code(const char *color) {
  static const struct {
    const char *text;
    uint8_t code;
  } kCodes[] = {{"1", 4}, {"2", 6}, {"3", 1}, {"4", 2}, {"5", 3}, {"6", 7}, {"7", 5}, {"8", 0}};
  if (color == nullptr)
    return 0;
  for (const auto &c : kCodes) {
    if (strcmp(color, c.text) == 0)
      return c.code;
  }
  return 0;
}

uint8_t colour_byte(const char *color, const char *sound, const char *flash) {
  uint32_t flash_mode = text_decimal_value(flash) & 3u;
  uint32_t sound_bits = text_decimal_value(sound) & 3u;
  return static_cast<uint8_t>(flash_mode * 64u + sound_bits * 16u + colour_code(color));
}

uint32_t text_decimal_value(const char *text) {
  return text_value(text, 10);
}

uint32_t text_hex_value(const char *text) {
  return text_value(text, 16);
}

int transmit_send_lighton_payload(uart_port *port) {
  uint8_t colour = colour_byte(mqtt_parm.color, mqtt_parm.sound, mqtt_parm.flash);
  auto interval = static_cast<uint16_t>(text_decimal_value(mqtt_parm.flashInterval));
  auto duration = static_cast<uint16_t>(text_decimal_value(mqtt_parm.lightDuration));
  return uart_data_send_lighton(port, colour, interval, duration, text_hex_value(lightsn1),
                                text_hex_value(lightsn2), text_hex_value(lightsn3),
                                text_hex_value(lightsn4), text_hex_value(lightsn5),
                                lightsnNum.load());
}

int transmit_send_rule_payload(uart_port *port) {
  uint8_t colour = colour_byte(mqtt_parm.color, mqtt_parm.sound, mqtt_parm.flash);
  return uart_data_send_light_rule(
      port, static_cast<uint8_t>(text_decimal_value(mqtt_parm.label1)),
      static_cast<uint16_t>(text_hex_value(mqtt_parm.label2)), text_hex_value(mqtt_parm.label3),
      static_cast<uint8_t>(text_decimal_value(mqtt_parm.label1Rule)),
      static_cast<uint8_t>(text_decimal_value(mqtt_parm.label2Rule)),
      static_cast<uint8_t>(text_decimal_value(mqtt_parm.label3Rule)), colour,
      static_cast<uint16_t>(text_hex_value(mqtt_parm.flashInterval)),
      static_cast<uint16_t>(text_hex_value(mqtt_parm.lightDuration)));
}

int transmit_send_label_payload(uart_port *port) {
  return uart_data_send_lable(port, text_hex_value(mqtt_parm.sn),
                              static_cast<uint8_t>(text_decimal_value(mqtt_parm.label1)),
                              static_cast<uint16_t>(text_hex_value(mqtt_parm.label2)),
                              text_hex_value(mqtt_parm.label3), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 1);
}

void transmit_handle_ack(uart_port *port, uint16_t word) {
  station_log("ack:%x\n", word);
  switch (word) {
    case 0x2323: {
      count_add(g_counters.ready_words);
      std::lock_guard<std::mutex> hold(g_payload_lock);
      // Acquire loads: the dispatcher's writes to mqtt_parm and the slots
      // happened before it stored the mode flag.
      if (isLightOn.load(std::memory_order_acquire) != 0) {
        (void)transmit_send_lighton_payload(port);
        isLightOn.store(0);
      }
      if (isLightOnByRule.load(std::memory_order_acquire) != 0) {
        (void)transmit_send_rule_payload(port);
        isLightOnByRule.store(0);
      }
      if (isLabelUp.load(std::memory_order_acquire) != 0) {
        (void)transmit_send_label_payload(port);
        isLabelUp.store(0);
      }
      break;
    }
    case 0x4646:
    case 0x5454:
      count_add(g_counters.closing[word == 0x4646 ? CLOSE_FF : CLOSE_TT]);
      module_gate_open();
      break;
    case 0x4F4F:
      count_add(g_counters.closing[CLOSE_OO]);
      module_gate_open();
      if (isOtaEnable.load() != 0) {
        int count = otaCount.load() + 1;
        if (count > 1) {
          otaCount.store(0);
          isLEDOtaSuccess.store(1);
          isOtaEnable.store(0);
          (void)board_system("echo 1 > /sys/class/gpio/gpio113/value");
        } else {
          otaCount.store(count);
        }
      }
      break;
    case 0x5252:
      count_add(g_counters.closing[CLOSE_RR]);
      (void)uart_data_receive_version(port);
      module_gate_open();
      break;
    default:
      break;
  }
}

bool module_gate_try_take() {
  // The time is stored before the exchange so that the time-out never sees
  // a closed gate with the time of an earlier sequence.
  g_gate_taken_ms.store(monotonic_ms());
  uint8_t open = 1;
  bool taken = isSendComEnd.compare_exchange_strong(open, 0);
  if (taken)
    counters_gate_closed(g_gate_taken_ms.load());
  return taken;
}

void module_gate_take() {
  while (!module_gate_try_take()) {
    log_hold_flush();  // lines held by the caller do not wait with it
    pause_ms(10);
  }
}

void module_gate_open() {
  isSendComEnd.store(1);
}

// Ends the module's sequence without its closing word: no payload is
// pending any more and the gate is open. Caller holds g_payload_lock.
static void end_sequence_locked() {
  isLightOn.store(0);
  isLightOnByRule.store(0);
  isLabelUp.store(0);
  module_gate_open();
}

int transmit_check_gate_timeout(int64_t now_ms) {
  int32_t limit_s = g_settings.gate_timeout_s;
  if (limit_s <= 0 || isSendComEnd.load() != 0 || isOtaEnable.load() != 0)
    return 0;
  if (now_ms - g_gate_taken_ms.load() < static_cast<int64_t>(limit_s) * 1000)
    return 0;
  std::lock_guard<std::mutex> hold(g_payload_lock);
  if (isSendComEnd.load() != 0)
    return 0;  // a closing word came meanwhile
  count_add(g_counters.gate_timeouts);
  station_log("module gate time-out after %d s, gate reopened\n", limit_s);
  end_sequence_locked();
  return 1;
}

int transmit_head_sent(int rc) {
  if (rc == 0)
    return 0;
  std::lock_guard<std::mutex> hold(g_payload_lock);
  station_log("head frame not written, gate reopened\n");
  end_sequence_locked();
  return rc;
}

void *thread_uart_recv_ack(void *) {
  (void)prctl(PR_SET_NAME, "uart_ack", 0, 0, 0);
  for (;;) {
    uint16_t word = 0;
    // The lines of a ready word wait until its payload frame is out (the
    // module times out on the payload); every other word's lines go out
    // before it is acted on, since a closing word may lead to a read
    // without a time limit. The read itself waits with nothing held.
    log_hold_begin();
    int rc = uart_data_receive_ack(&uartSend, &word);
    if (rc <= 0 || word != 0x2323)
      log_hold_end();
    if (rc > 0)
      transmit_handle_ack(&uartSend, word);
    log_hold_end();
    // The pause follows a recognised word (and a failed read, so a dead
    // line is not polled flat out). Bytes without a preamble are noise: the
    // next read follows at once, so the reader hunts for the next frame as
    // fast as the line delivers and a ready word behind the noise is acted
    // on in time.
    if (rc != -2)
      pause_ms(100);
  }
}
