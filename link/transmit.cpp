// Command transmit sequencing: the tag command hand-off, the acknowledgement
// thread "uart_ack", the payload frames it builds from the pending command,
// and the module gate. See transmit.h for the design.
#include "link/transmit.h"

#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/board.h"
#include "base/counters.h"
#include "base/event_ring.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/settings.h"
#include "link/read_utils.h"
#include "link/serial_frames.h"

namespace {

// The module's state; nothing outside this file writes it (others call the
// functions of transmit.h, readers take transmit_flags_get).
struct transmit_state {
  // The kind of the pending command whose payload waits for the ready word
  // (tag_command_kind; TAG_CMD_NONE: none). Set by transmit_tag_command
  // ("mqtt_recv"), cleared by "uart_ack" after the payload, by the time-out,
  // an unwritten head frame and transmit_clear_pending.
  std::atomic<uint8_t> pending_kind{TAG_CMD_NONE};
  // The module gate: 1 = module free. Taken by compare-and-exchange 1 -> 0
  // (module_gate_try_take: "mqtt_recv", "do_ota"), opened by module_gate_open
  // (closing words on "uart_ack", update mode entry on "ota", the ends of a
  // sequence).
  std::atomic<uint8_t> gate_open{1};
  // Tag firmware update mode (transmit_ota_begin on "ota" sets it, "uart_ack"
  // clears it), its confirmation ("uart_ack" sets, transmit_ota_begin clears)
  // and the update acknowledgements counted ("uart_ack").
  std::atomic<uint8_t> ota_mode{0};
  std::atomic<uint8_t> ota_confirmed{0};
  std::atomic<int32_t> ota_acks{0};

  // Monotonic time at which the gate was last taken; read by the time-out.
  std::atomic<int64_t> gate_taken_ms{0};
  // Times the gate was taken (the number of the current holding while it is
  // closed), counted after each taking ("mqtt_recv", "do_ota").
  std::atomic<uint32_t> gate_takings{0};
  // The holding that was on when the send line started failing, 0 for none
  // ("uart_ack" only, from its line watcher): a head frame written before
  // the failure, whose closing word can no longer come.
  uint32_t held_at_failure = 0;

  // The payload lock. Held while transmit_tag_command stores the pending
  // command and its kind, while a ready word builds the payload
  // from it, and while the pending kind is cleared (gate time-out, unwritten
  // head frame, a search starting). The stored command is only read under
  // it, so the dispatcher's copy is complete before the acknowledgement
  // thread sees the kind; and a ready word that comes just before the
  // time-out cannot have the payload read the command while the dispatcher,
  // finding the gate open, already stores the next one.
  std::mutex payload_lock;

  // The pending tag command (writer: transmit_tag_command on "mqtt_recv";
  // reader: "uart_ack" on a ready word; both under payload_lock).
  tag_command pending{};
};

transmit_state s_tx;

}  // namespace

void transmit_handle_ack(uart_port *port, uint16_t word) {
  station_log("ack:%x\n", word);
  switch (word) {
    case kWordReady: {
      count_add(g_counters.ready_words);
      // The pending command and its kind were stored under the lock.
      std::lock_guard<std::mutex> hold(s_tx.payload_lock);
      const tag_command_row *row = tag_command_row_of(s_tx.pending_kind.load());
      if (row != nullptr) {
        (void)row->send_payload(port, s_tx.pending);
        s_tx.pending_kind.store(TAG_CMD_NONE);
      }
      break;
    }
    case kWordClosingFF:
    case kWordClosingTT:
      count_add(g_counters.closing[word == kWordClosingFF ? CLOSE_FF : CLOSE_TT]);
      module_gate_open();
      break;
    case kWordClosingOO:
      count_add(g_counters.closing[CLOSE_OO]);
      module_gate_open();
      if (s_tx.ota_mode.load() != 0) {
        int count = s_tx.ota_acks.load() + 1;
        if (count > 1) {
          s_tx.ota_acks.store(0);
          s_tx.ota_confirmed.store(1);
          s_tx.ota_mode.store(0);
          (void)board_status_led(true);
        } else {
          s_tx.ota_acks.store(count);
        }
      }
      break;
    case kWordClosingRR:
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
  s_tx.gate_taken_ms.store(monotonic_ms());
  uint8_t open = 1;
  bool taken = s_tx.gate_open.compare_exchange_strong(open, 0);
  if (taken) {
    s_tx.gate_takings.fetch_add(1);
    counters_gate_closed(s_tx.gate_taken_ms.load());
    event_ring_note(RING_GATE_TAKEN);
  }
  return taken;
}

void module_gate_take() {
  while (!module_gate_try_take()) {
    log_hold_flush();  // lines held by the caller do not wait with it
    pause_ms(10);
  }
}

void module_gate_open() {
  if (s_tx.gate_open.exchange(1) == 0)
    event_ring_note(RING_GATE_OPEN);
}

bool module_gate_is_open() {
  return s_tx.gate_open.load() != 0;
}

void transmit_ota_begin() {
  s_tx.ota_mode.store(1);
  s_tx.ota_confirmed.store(0);
  module_gate_open();
}

transmit_flags transmit_flags_get() {
  transmit_flags f{};
  f.gate_open = s_tx.gate_open.load();
  f.pending = s_tx.pending_kind.load();
  f.ota_mode = s_tx.ota_mode.load();
  f.ota_confirmed = s_tx.ota_confirmed.load();
  f.ota_acks = s_tx.ota_acks.load();
  return f;
}

void transmit_flag_set_for_tests(uint8_t transmit_flags::*flag, uint8_t value) {
  std::atomic<uint8_t> *target = flag == &transmit_flags::gate_open       ? &s_tx.gate_open
                                 : flag == &transmit_flags::pending       ? &s_tx.pending_kind
                                 : flag == &transmit_flags::ota_mode      ? &s_tx.ota_mode
                                 : flag == &transmit_flags::ota_confirmed ? &s_tx.ota_confirmed
                                                                          : nullptr;
  if (target != nullptr)
    target->store(value);
}

void transmit_reset_for_tests() {
  std::lock_guard<std::mutex> hold(s_tx.payload_lock);
  s_tx.gate_open.store(1);
  s_tx.pending_kind.store(TAG_CMD_NONE);
  s_tx.ota_mode.store(0);
  s_tx.ota_confirmed.store(0);
  s_tx.ota_acks.store(0);
  s_tx.held_at_failure = 0;
}

// Ends the module's sequence without its closing word: no payload is
// pending any more and the gate is open. Caller holds s_tx.payload_lock.
static void end_sequence_locked() {
  s_tx.pending_kind.store(TAG_CMD_NONE);
  module_gate_open();
}

int transmit_check_gate_timeout(int64_t now_ms) {
  int32_t limit_s = g_settings.gate_timeout_s;
  if (limit_s <= 0 || s_tx.gate_open.load() != 0 || s_tx.ota_mode.load() != 0)
    return 0;
  if (now_ms - s_tx.gate_taken_ms.load() < static_cast<int64_t>(limit_s) * 1000)
    return 0;
  std::lock_guard<std::mutex> hold(s_tx.payload_lock);
  if (s_tx.gate_open.load() != 0)
    return 0;  // a closing word came meanwhile
  count_add(g_counters.gate_timeouts);
  station_log("module gate time-out after %d s, gate reopened\n", limit_s);
  end_sequence_locked();
  return 1;
}

void transmit_send_line_changed(int fd, uart_line_change change) {
  const uart_port *send = uart_line_port(LINE_SEND);
  if (send == nullptr || fd < 0 || fd != send->fd)
    return;
  if (change == UART_LINE_FAILS) {
    // A holding taken from here on writes its head frame into the failed
    // line (and ends itself when the write fails) or into the line once it
    // is back, whose module answers it: only this one is left hanging.
    s_tx.held_at_failure =
        s_tx.gate_open.load() == 0 && s_tx.ota_mode.load() == 0 ? s_tx.gate_takings.load() : 0;
    return;
  }
  const uint32_t held = s_tx.held_at_failure;
  s_tx.held_at_failure = 0;
  if (held == 0)
    return;
  std::lock_guard<std::mutex> hold(s_tx.payload_lock);
  if (s_tx.gate_open.load() != 0 || s_tx.ota_mode.load() != 0 || s_tx.gate_takings.load() != held)
    return;  // closed meanwhile, or held by a sequence begun since
  count_add(g_counters.gate_line_returns);
  station_log("send line back after a failure, gate reopened\n");
  end_sequence_locked();
}

int transmit_head_sent(int rc) {
  if (rc == 0)
    return 0;
  std::lock_guard<std::mutex> hold(s_tx.payload_lock);
  station_log("head frame not written, gate reopened\n");
  end_sequence_locked();
  return rc;
}

void transmit_clear_pending() {
  std::lock_guard<std::mutex> hold(s_tx.payload_lock);
  s_tx.pending_kind.store(TAG_CMD_NONE);
}

int transmit_tag_command(const tag_command *cmd) {
  const tag_command_row *row = cmd != nullptr ? tag_command_row_of(cmd->kind) : nullptr;
  if (row == nullptr)
    return -1;
  uart_port *send = uart_line_port(LINE_SEND);
  module_gate_take();
  {
    std::lock_guard<std::mutex> hold(s_tx.payload_lock);
    s_tx.pending = *cmd;
    s_tx.pending_kind.store(row->kind);
  }
  if (row->first_text != nullptr)
    station_log("%s", row->first_text);
  if (transmit_head_sent(row->send_head(send, *cmd)) != 0 || row->heads < 2)
    return 1;      // after an unwritten head the gate is open again: no second head without it
  log_hold_end();  // nothing is held through the pause
  pause_us(100000);
  if (row->repeat_text != nullptr)
    station_log("%s", row->repeat_text);
  (void)row->send_head(send, *cmd);
  return 2;
}

void *thread_uart_recv_ack(void *) {
  (void)prctl(PR_SET_NAME, "uart_ack", 0, 0, 0);
  uart_port *send = uart_line_port(LINE_SEND);
  // This thread is the send line's only reader: it meets the line's
  // failures and returns.
  uart_line_watch(transmit_send_line_changed);
  for (;;) {
    uint16_t word = 0;
    // The lines of a ready word wait until its payload frame is out (the
    // module times out on the payload); every other word's lines go out
    // before it is acted on, since a closing word may lead to a read
    // without a time limit. The read itself waits with nothing held.
    log_hold_begin();
    int rc = uart_data_receive_ack(send, &word);
    if (rc <= 0 || word != kWordReady)
      log_hold_end();
    if (rc > 0)
      transmit_handle_ack(send, word);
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
