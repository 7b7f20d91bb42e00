// In-process hot paths of the station, measured with Google Benchmark.
//
// CRC-16/XMODEM, every frame builder that does not pause by design (the
// tag firmware head and chunk senders sleep 100 ms / 500 ms after writing,
// so they are left out), the dispatcher's handling of a "3015" with five
// tags, one log line, tag_table_add over a full table, and an event published
// to the watchers' ring. Frames go to /dev/null; the
// station's log goes to a temporary working folder and its console output
// to /dev/null, while the benchmark's own table is printed on the original
// standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/event_ring.h"
#include "base/log.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/uplink_buffer.h"
#include "link/serial_frames.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_utils.h"
#include "tests/support/dispatch_reference.h"
#include "tests/support/dispatcher_names.h"

namespace {}  // namespace

namespace {

uart_port null_port() {
  uart_port p{};
  p.fd = open("/dev/null", O_WRONLY);
  return p;
}

void BM_Crc16Xmodem4096(benchmark::State &state) {
  char data[4096];
  for (int i = 0; i < 4096; ++i)
    data[i] = static_cast<char>(i * 31 + 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(frame_crc16(data, sizeof data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Crc16Xmodem4096);

// A light-on for five tags and a rule, as the frame builders take them.
tag_command five_tags() {
  tag_command c{};
  c.kind = TAG_CMD_LIGHT_ON;
  c.colour = 0x64;
  c.flash_interval = 500;
  c.light_duration = 10;
  c.lightsn_num = 5;
  for (int i = 0; i < 5; ++i)
    c.lightsn[i] = 0x00A1B2C3u + static_cast<uint32_t>(i);
  return c;
}

tag_command a_rule() {
  tag_command c{};
  c.kind = TAG_CMD_RULE;
  c.sn = 1;
  c.label1 = 1;
  c.label2 = 0x1234;
  c.label3 = 0x386CD300;
  c.label1_rule = 4;
  c.label2_rule = 4;
  c.label3_rule = 3;
  c.colour = 0x64;
  c.flash_interval = 500;
  c.light_duration = 16;
  return c;
}

void BM_HeadLightOn(benchmark::State &state) {
  uart_port p = null_port();
  for (auto _ : state)
    benchmark::DoNotOptimize(uart_data_send_head_lighton(&p, five_tags()));
  close(p.fd);
}
BENCHMARK(BM_HeadLightOn);

void BM_HeadLabelUp(benchmark::State &state) {
  uart_port p = null_port();
  for (auto _ : state)
    benchmark::DoNotOptimize(uart_data_send_head_label(&p, a_rule()));
  close(p.fd);
}
BENCHMARK(BM_HeadLabelUp);

void BM_HeadLightOnRule(benchmark::State &state) {
  uart_port p = null_port();
  for (auto _ : state)
    benchmark::DoNotOptimize(uart_data_send_head_lightonrule(&p, a_rule()));
  close(p.fd);
}
BENCHMARK(BM_HeadLightOnRule);

void BM_PayloadLightOn5(benchmark::State &state) {
  uart_port p = null_port();
  for (auto _ : state)
    benchmark::DoNotOptimize(uart_data_send_lighton(&p, five_tags()));
  close(p.fd);
}
BENCHMARK(BM_PayloadLightOn5);

void BM_PayloadRule(benchmark::State &state) {
  uart_port p = null_port();
  for (auto _ : state)
    benchmark::DoNotOptimize(uart_data_send_light_rule(&p, a_rule()));
  close(p.fd);
}
BENCHMARK(BM_PayloadRule);

void BM_PayloadLabel(benchmark::State &state) {
  uart_port p = null_port();
  const tag_command label = a_rule();  // sn 1 and the rule's three labels
  for (auto _ : state)
    benchmark::DoNotOptimize(uart_data_send_label(&p, label));
  close(p.fd);
}
BENCHMARK(BM_PayloadLabel);

// The light-on payload as the acknowledgement thread builds it from the
// pending command, its numbers read when the command was handed over.
void BM_TransmitLightOnPayload(benchmark::State &state) {
  uart_port p = null_port();
  tag_command cmd{};
  cmd.kind = TAG_CMD_LIGHT_ON;
  cmd.colour = 0x64;
  cmd.flash_interval = 500;
  cmd.light_duration = 10;
  for (int i = 0; i < 5; ++i)
    cmd.lightsn[i] = 0x00a1b2c3u + static_cast<uint32_t>(i);
  cmd.lightsn_num = 5;
  for (auto _ : state)
    benchmark::DoNotOptimize(tag_command_row_of(cmd.kind)->send_payload(&p, cmd));
  close(p.fd);
}
BENCHMARK(BM_TransmitLightOnPayload);

// The same payload as the reference reader builds it from the texts of
// mqtt_parm and the tag slots at the ready word (text to number conversions
// on the acknowledgement thread), for comparison.
void BM_TransmitLightOnPayloadTextForm(benchmark::State &state) {
  uart_port p = null_port();
  (void)snprintf(mqtt_parm.color, sizeof mqtt_parm.color, "1");
  (void)snprintf(mqtt_parm.sound, sizeof mqtt_parm.sound, "2");
  (void)snprintf(mqtt_parm.flash, sizeof mqtt_parm.flash, "1");
  (void)snprintf(mqtt_parm.flash_interval, sizeof mqtt_parm.flash_interval, "500");
  (void)snprintf(mqtt_parm.light_duration, sizeof mqtt_parm.light_duration, "10");
  char *slots[] = {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5};
  for (int i = 0; i < 5; ++i)
    (void)snprintf(slots[i], 9, "00a1b2c%d", 3 + i);
  lightsn_num.store(5);
  for (auto _ : state)
    benchmark::DoNotOptimize(reference_send_lighton_payload(&p));
  close(p.fd);
}
BENCHMARK(BM_TransmitLightOnPayloadTextForm);

// One log line as the station writes it: time stamp, message, console
// (here /dev/null) and the day's file in the working folder.
void BM_StationLogLine(benchmark::State &state) {
  int i = 0;
  for (auto _ : state)
    station_log("%s:%s\n", "sn", ++i % 2 == 0 ? "00a1b2c3" : "00a1b2c4");
}
BENCHMARK(BM_StationLogLine);

// One "3015" with five tags through dispatch_message: envelope and data
// parsing (every field read and logged: each log call appends to the day's
// file), the "ok" reply (no cloud session here: the publish returns at once
// without building the message), the gate and the head frame to /dev/null.
// dispatch_message parses each text of the message once, reads the typed
// command and hands it to the link; the TextForm variant is the reference
// reader of test support, which reads every field through the text-form
// readers (one parse per field) and leaves the numbers to the payload, for
// comparison.
void dispatch_3015_five_tags(benchmark::State &state,
                             int (*dispatch)(const char *, dispatch_outcome *)) {
  uart_line_set_for_tests(LINE_SEND, null_port());
  station_serial_set("TS0001");
  dispatcher_set_light_enable(1);
  const char *payload =
      R"({"messageId":"m1","deviceId":"TS0001","timestamp":1700000000123,"msg":"{\"msgType\":)"
      R"(\"3015\",\"data\":{\"scene\":\"1\",\"lights\":[{\"sn\":\"00a1b2c3\"},{\"sn\":)"
      R"(\"00a1b2c4\"},{\"sn\":\"00a1b2c5\"},{\"sn\":\"00a1b2c6\"},{\"sn\":\"00a1b2c7\"}],)"
      R"(\"color\":\"1\",\"sound\":\"2\",\"flash\":\"1\",\"flashInterval\":\"500\",)"
      R"(\"lightDuration\":\"10\"}}"})";
  dispatch_outcome out{};
  for (auto _ : state) {
    transmit_flag_set_for_tests(&transmit_flags::gate_open, 1);
    transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_NONE);
    benchmark::DoNotOptimize(dispatch(payload, &out));
  }
  if (out.frames != 1)
    state.SkipWithError("the 3015 sent no head frame");
  close(uart_line_port(LINE_SEND)->fd);
  uart_line_set_for_tests(LINE_SEND, uart_port{-1, 0, {}});
}
void BM_Dispatch3015FiveTags(benchmark::State &state) {
  dispatch_3015_five_tags(state, dispatch_message);
}
BENCHMARK(BM_Dispatch3015FiveTags);
void BM_Dispatch3015FiveTagsTextForm(benchmark::State &state) {
  dispatch_3015_five_tags(state, dispatch_message_text_form);
}
BENCHMARK(BM_Dispatch3015FiveTagsTextForm);

void fill_table() {
  tag_tables_reset();
  for (int i = 0; i < kOnlyTagsCapacity; ++i)
    (void)tag_table_add(0x10000000u + static_cast<uint32_t>(i), 100);
}

// Full table, the serial is the last entry: found through the index, updated.
void BM_AddOnlyTagFullTableLastEntry(benchmark::State &state) {
  fill_table();
  const uint32_t last = 0x10000000u + kOnlyTagsCapacity - 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(tag_table_add(last, 100));
}
BENCHMARK(BM_AddOnlyTagFullTableLastEntry);

// Full table, a new serial: not in the index, refused, and the "onlyTags full"
// log line.
void BM_AddOnlyTagFullTableNewSerial(benchmark::State &state) {
  fill_table();
  for (auto _ : state)
    benchmark::DoNotOptimize(tag_table_add(0x20000000u, 100));
}
BENCHMARK(BM_AddOnlyTagFullTableNewSerial);

// What the uplink buffer adds to a publish while the link is up: the
// journal record, the hand-over and the "done" record of the confirmation
// (the broker stand-in confirms during the send). A light-off report's size.
int confirm_at_once(uint64_t seq, const char *, int, const char *, int, MQTTAsync_token *) {
  uplink_buffer_delivered(seq);
  return 0;
}

void BM_UplinkBufferOnlinePublish(benchmark::State &state) {
  uplink_buffer_set_sender(confirm_at_once);
  if (uplink_buffer_start("uplink-bench", 100000) != 0) {
    state.SkipWithError("uplink buffer did not start");
    return;
  }
  uplink_buffer_link_up();
  const std::string report(230, 'r');
  for (auto _ : state) {
    benchmark::DoNotOptimize(uplink_buffer_publish("iot/10045/message/report", 2, report.data(),
                                                   static_cast<int>(report.size()), nullptr));
  }
  uplink_buffer_stop();
  uplink_buffer_set_sender(nullptr);
}
BENCHMARK(BM_UplinkBufferOnlinePublish);

// What publishing one event costs a producer (tag events, commands, the
// gate): nobody watching (one load), and one watcher that never reads (the
// claim, the slot's compare-and-exchange and the record's stores; the
// reader's wake-up is not announced, so no eventfd write). With threads,
// producers contending for the sequence number.
void BM_EventRingTagEvent(benchmark::State &state) {
  // Thread 0 sets up; every thread starts its loop after it (the loop
  // begins with a barrier).
  const bool watched = state.range(0) != 0;
  if (state.thread_index() == 0) {
    event_ring_reset_for_tests();
    if (watched)
      (void)event_ring_join();
  }
  uint32_t serial = 0x00A1B2C3;
  for (auto _ : state)
    event_ring_tag(RING_KEY, serial++, 3000, 0x0102, 0x81, 2);
  if (watched && state.thread_index() == 0)
    event_ring_leave();
}
BENCHMARK(BM_EventRingTagEvent)->ArgName("watched")->Arg(0)->Arg(1);
BENCHMARK(BM_EventRingTagEvent)->ArgName("watched")->Arg(1)->Threads(4);

void BM_EventRingReply(benchmark::State &state) {
  event_ring_reset_for_tests();
  (void)event_ring_join();
  for (auto _ : state)
    event_ring_command(RING_REPLY, nullptr, "light-on-0123456789", "ok");
  event_ring_leave();
}
BENCHMARK(BM_EventRingReply);

// An output stream on a descriptor (the saved standard output), so the
// table shares the file offset with the shell's redirection.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      if (write(fd_, &ch, 1) != 1)
        return traits_type::eof();
    }
    return c;
  }
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    return write(fd_, s, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char **argv) {
  // The station logs to the console and to Log.<date> in the working folder.
  char dir[] = "/tmp/tagstation-hotpaths-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    perror("working folder");
    return 1;
  }
  int table_fd = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  (void)dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  FdBuf buf(table_fd);
  std::ostream table(&buf);

  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&table);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  table.flush();
  std::string cmd = std::string("rm -rf ") + dir;
  if (system(cmd.c_str()) != 0)
    fprintf(stderr, "hotpaths_bench: could not remove %s\n", dir);
  return 0;
}
