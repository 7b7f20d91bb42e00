// End-to-end paths of the station: the real binary between a mosquitto
// broker on loopback and the virtual radio module (tools/vradio) on three
// pseudo-terminals, on the simulated board.
//
//   e2e_bench [--workbase DIR]
//             cmd|cycle|event|event-buffered|outage|intake|search|footprint|control|watch|all
//             [N]
//   e2e_bench bigmsg [MiB]   (not in all: one message of MiB, default 250)
//   e2e_bench failover [N]   (not in all: N kills of the broker in use, list of two)
//   e2e_bench pause [N]      (not in all: commands after 1 s and 0.1-0.2 s pauses;
//                             tools/netrig/pause_bench.sh runs it over the rig)
//   e2e_bench [--workbase DIR] burst-<qos>-<buffer>[-unpaced][-stalled] [N]
//
// Each sub-command prints rows "path | figure | limit | ratio". Time stamps:
// the bench's MQTT clients (Paho asynchronous, in this process) stamp every
// publish and arrival with CLOCK_MONOTONIC; vradio's frame log uses the same
// clock. The station's working folder (log files, console output) lives in
// --workbase (default /tmp), so a disk and a tmpfs can be compared. Figures
// only: nothing here passes or fails.
#include <MQTTAsync.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ping.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/rig_description.h"
#include "system/harness/tag_rig.h"
#include "system/harness/vradio_fixture.h"

namespace {

using namespace std::chrono_literals;
using ts_test::VradioFrame;

constexpr const char *kSn = "TS0001";
static_assert(std::string_view(kSn) == ts_sys::kStationSn, "envelope() uses the rig's serial");
constexpr const char *kCommandTopic = "iot/10045/TS0001/message/adviceDevice";
constexpr const char *kReplyTopic = "iot/10045/adviceDevice/reply";
constexpr const char *kReportTopic = "iot/10045/message/report";
constexpr double kByteUs = 1e6 / 11520.0;  // one byte at 115200 baud, 8N1

std::string g_workbase = "/tmp";

int64_t mono_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ------------------------------------------------------------ the table

void row(const std::string &path, const std::string &figure, const std::string &limit,
         double ratio) {
  char r[32] = "-";
  if (!std::isnan(ratio))
    (void)snprintf(r, sizeof r, "%.3f", ratio);
  printf("| %-44s | %-48s | %-18s | %-7s |\n", path.c_str(), figure.c_str(), limit.c_str(), r);
  fflush(stdout);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  (void)vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

void note(const std::string &text) {
  printf("  note: %s\n", text.c_str());
  fflush(stdout);
}

// Nearest-rank percentile of microsecond samples.
double pct(std::vector<double> v, double p) {
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  if (k < 1)
    k = 1;
  return v[std::min(k, v.size()) - 1];
}

std::string spread_ms(const std::vector<double> &us) {
  return fmt("min %.2f p50 %.2f p90 %.2f p99 %.2f max %.2f ms (n=%zu)", pct(us, 0) / 1000,
             pct(us, 50) / 1000, pct(us, 90) / 1000, pct(us, 99) / 1000, pct(us, 100) / 1000,
             us.size());
}

// ------------------------------------------------------------ MQTT client

struct Arrival {
  int64_t t_us;
  std::string topic, payload;
};

// One Paho asynchronous client that stamps every arrival.
class Client {
 public:
  ~Client() {
    if (c_ != nullptr) {
      MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
      d.timeout = 200;
      (void)MQTTAsync_disconnect(c_, &d);
      sleep_ms(50);
      MQTTAsync_destroy(&c_);
    }
  }
  bool connect(int port, const std::string &id) {
    std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    if (MQTTAsync_create(&c_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
      return false;
    (void)MQTTAsync_setCallbacks(c_, this, nullptr, &Client::arrived, nullptr);
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = 60;
    o.cleansession = 1;
    o.maxInflight = 65535;
    o.onSuccess = [](void *ctx, MQTTAsync_successData *) {
      static_cast<Client *>(ctx)->done_.store(1);
    };
    o.onFailure = [](void *ctx, MQTTAsync_failureData *) {
      static_cast<Client *>(ctx)->done_.store(-1);
    };
    o.context = this;
    done_.store(0);
    if (MQTTAsync_connect(c_, &o) != MQTTASYNC_SUCCESS)
      return false;
    return wait_done();
  }
  bool subscribe(const std::string &topic) {
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = [](void *ctx, MQTTAsync_successData *) {
      static_cast<Client *>(ctx)->done_.store(1);
    };
    r.onFailure = [](void *ctx, MQTTAsync_failureData *) {
      static_cast<Client *>(ctx)->done_.store(-1);
    };
    r.context = this;
    done_.store(0);
    if (MQTTAsync_subscribe(c_, topic.c_str(), 2, &r) != MQTTASYNC_SUCCESS)
      return false;
    return wait_done();
  }
  // QoS 2, as the cloud sends commands. Returns the monotonic time of the
  // call (the publish moment).
  int64_t publish(const std::string &topic, const std::string &payload) {
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = [](void *ctx, MQTTAsync_successData *) {
      static_cast<Client *>(ctx)->completed_.fetch_add(1);
    };
    r.context = this;
    int64_t t = mono_us();
    int rc = MQTTAsync_send(c_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 2,
                            0, &r);
    if (rc != MQTTASYNC_SUCCESS)
      fprintf(stderr, "publish failed: %d\n", rc);
    return t;
  }
  long completed() const {
    return completed_.load();
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }

 private:
  static int arrived(void *ctx, char *topic, int topic_len, MQTTAsync_message *m) {
    int64_t t = mono_us();
    auto *self = static_cast<Client *>(ctx);
    Arrival a{t, topic_len > 0 ? std::string(topic, topic_len) : std::string(topic),
              std::string(static_cast<const char *>(m->payload), m->payloadlen)};
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->got_.push_back(std::move(a));
    }
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
  }
  bool wait_done() {
    for (int i = 0; i < 1000 && done_.load() == 0; ++i)
      sleep_ms(10);
    return done_.load() == 1;
  }
  MQTTAsync c_ = nullptr;
  std::atomic<int> done_{0};
  std::atomic<long> completed_{0};
  std::mutex mu_;
  std::vector<Arrival> got_;
};

// ------------------------------------------------------------ JSON bits

std::string member(json_object *o, const char *key) {
  json_object *m = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &m) || m == nullptr)
    return "";
  return json_object_get_string(m);
}

struct Uplink {
  std::string message_id, msg_type, scene, msg;
  std::vector<std::pair<std::string, std::string>> lights;  // sn, battery
};

Uplink parse_uplink(const std::string &text) {
  Uplink u;
  json_object *o = json_tokener_parse(text.c_str());
  if (o == nullptr)
    return u;
  u.message_id = member(o, "messageId");
  json_object *msg = nullptr, *data = nullptr, *lights = nullptr;
  if (json_object_object_get_ex(o, "msg", &msg) && json_object_is_type(msg, json_type_object)) {
    u.msg_type = member(msg, "msgType");
    if (json_object_object_get_ex(msg, "data", &data)) {
      u.scene = member(data, "scene");
      if (json_object_object_get_ex(data, "lights", &lights) &&
          json_object_is_type(lights, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(lights); ++i) {
          json_object *e = json_object_array_get_idx(lights, i);
          u.lights.emplace_back(member(e, "sn"), member(e, "battery"));
        }
      }
    }
  } else {
    u.msg = member(o, "msg");
  }
  json_object_put(o);
  return u;
}

// The cloud's envelope around a command (the station serial is kSn).
std::string envelope(const std::string &id, const std::string &type, const std::string &data) {
  return ts_sys::command(id, type, data);
}

std::string light_on(const std::string &id, int tags) {
  std::string lights;
  for (int i = 0; i < tags; ++i)
    lights += fmt("%s{\"sn\":\"00a1b2%02x\"}", i ? "," : "", 0xc3 + i);
  return envelope(id, "3015",
                  "{\"scene\":\"1\",\"lights\":[" + lights +
                      "],\"color\":\"1\",\"sound\":\"1\",\"flash\":\"1\","
                      "\"flashInterval\":\"500\",\"lightDuration\":\"1\"}");
}

// ------------------------------------------------------------ event frames

uint16_t crc16_xmodem(const uint8_t *p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// A 32-byte tag event frame as the module sends it.
std::string event_hex(uint32_t sn, uint8_t type, uint16_t battery, uint32_t counter) {
  uint8_t f[32] = {};
  for (int i = 0; i < 6; ++i)
    f[i] = 0x24;
  f[7] = 1;
  f[10] = static_cast<uint8_t>(sn >> 24);
  f[11] = static_cast<uint8_t>(sn >> 16);
  f[12] = static_cast<uint8_t>(sn >> 8);
  f[13] = static_cast<uint8_t>(sn);
  f[16] = type;
  f[18] = static_cast<uint8_t>(battery >> 8);
  f[19] = static_cast<uint8_t>(battery);
  f[21] = 1;
  f[26] = static_cast<uint8_t>(counter >> 24);
  f[27] = static_cast<uint8_t>(counter >> 16);
  f[28] = static_cast<uint8_t>(counter >> 8);
  f[29] = static_cast<uint8_t>(counter);
  uint16_t crc = crc16_xmodem(&f[15], 15);
  f[30] = static_cast<uint8_t>(crc >> 8);
  f[31] = static_cast<uint8_t>(crc);
  std::string h;
  for (uint8_t b : f)
    h += fmt("%02x", b);
  return h;
}

// ------------------------------------------------------------ /proc

long clk_tck() {
  return sysconf(_SC_CLK_TCK);
}

// utime + stime (+ cutime + cstime when children) of /proc/<pid>[/task/<tid>]/stat.
long ticks_of(const std::string &stat_path, bool children, std::string *comm = nullptr) {
  std::string s = ts_test::read_file(stat_path);
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos)
    return -1;
  if (comm != nullptr)
    *comm = s.substr(open + 1, close - open - 1);
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (in >> x)
    f.push_back(x);
  // after ")": state(0) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime(11) stime(12) cutime(13) cstime(14)
  if (f.size() < 15)
    return -1;
  long t = std::strtol(f[11].c_str(), nullptr, 10) + std::strtol(f[12].c_str(), nullptr, 10);
  if (children)
    t += std::strtol(f[13].c_str(), nullptr, 10) + std::strtol(f[14].c_str(), nullptr, 10);
  return t;
}

long proc_ticks(pid_t pid, bool children = true) {
  return ticks_of("/proc/" + std::to_string(pid) + "/stat", children);
}

std::map<std::string, long> thread_ticks(pid_t pid) {
  std::map<std::string, long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    std::string comm;
    long t = ticks_of(e.path().string() + "/stat", false, &comm);
    if (t >= 0)
      out[comm] += t;
  }
  return out;
}

long status_kib(pid_t pid, const char *key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0)
      return std::strtol(line.c_str() + strlen(key) + 1, nullptr, 10);
  }
  return -1;
}

// ------------------------------------------------------------ the rig

// The words of a command line (null: none).
std::vector<std::string> split_words(const char *text) {
  std::vector<std::string> out;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

// A POSIX TZ in which the local hour is about noon now, and its offset.
int g_tz_hours_west = 0;
std::string noon_tz() {
  time_t now = time(nullptr);
  struct tm utc {};
  (void)gmtime_r(&now, &utc);
  int ahead = 12 - utc.tm_hour;
  g_tz_hours_west = -ahead;
  return "UTC" + std::to_string(-ahead);
}

// Monotonic microseconds of a station log line's "[MM-DD hh:mm:ss.mmm]".
int64_t log_stamp_to_mono(const std::string &stamp) {
  int mo, d, h, mi, s, ms;
  if (sscanf(stamp.c_str(), "%d-%d %d:%d:%d.%d", &mo, &d, &h, &mi, &s, &ms) != 6)
    return -1;
  time_t now = time(nullptr);
  struct tm utc {};
  (void)gmtime_r(&now, &utc);
  struct tm t {};
  t.tm_year = utc.tm_year;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  int64_t epoch_ms = (static_cast<int64_t>(timegm(&t)) + g_tz_hours_west * 3600) * 1000 + ms;
  struct timespec rt {};
  clock_gettime(CLOCK_REALTIME, &rt);
  int64_t real_us = static_cast<int64_t>(rt.tv_sec) * 1000000 + rt.tv_nsec / 1000;
  return epoch_ms * 1000 - (real_us - mono_us());
}

// Over tools/netrig the bench runs in the broker's namespace, the station
// (TAGSTATION_BENCH_WRAP="/usr/sbin/ip netns exec <station namespace>") in the other,
// and TAGSTATION_BENCH_BROKER_ADDR is the broker side's rig address: the
// station connects (and probes) there. Unset: everything on loopback.
std::string station_broker_addr() {
  const char *a = getenv("TAGSTATION_BENCH_BROKER_ADDR");
  return a != nullptr ? a : "";
}

class Rig {
 public:
  ~Rig() {
    // A wrapped station (a profiler) is asked to end, so it writes its record.
    if (station_ && getenv("TAGSTATION_BENCH_WRAP") != nullptr)
      (void)station_->stop(SIGTERM, 60s);
    if (station_)
      (void)station_->stop(SIGKILL, 2s);
  }
  bool start(const std::vector<std::string> &vradio_args,
             const std::map<std::string, std::string> &extra = {}) {
    broker_ = std::make_unique<ts_test::Broker>(tmp_.file("broker"));
    ts_test::BrokerOptions bo;
    bo.also_listen_on = station_broker_addr();
    // TAGSTATION_BENCH_BROKER_NODELAY=1: the broker without Nagle's algorithm
    // (mosquitto's set_tcp_nodelay; off by default, as in mosquitto).
    const char *nd = getenv("TAGSTATION_BENCH_BROKER_NODELAY");
    bo.tcp_nodelay = nd != nullptr && strcmp(nd, "1") == 0;
    // TAGSTATION_BENCH_BROKER_CONF: mosquitto.conf lines added to the
    // broker's, e.g. "max_inflight_messages 100".
    const char *conf_lines = getenv("TAGSTATION_BENCH_BROKER_CONF");
    if (conf_lines != nullptr)
      bo.extra_conf = std::string(conf_lines) + "\n";
    if (!broker_->start(bo)) {
      fprintf(stderr, "broker did not start\n%s\n", broker_->log().c_str());
      return false;
    }
    if (!vradio.start(vradio_args)) {
      fprintf(stderr, "vradio did not start\n");
      return false;
    }
    // The station's folder (its log files, its output) in --workbase.
    station_ = std::make_unique<ts_sys::RigStation>(g_workbase);
    // Over the WAN rig the station connects (and probes) at the broker's rig address.
    const std::string addr = station_broker_addr().empty() ? "127.0.0.1" : station_broker_addr();
    station_->place("lines", vradio.dir());
    station_->place("probe", addr);
    station_->place("mqtt_host", addr);
    station_->place("mqtt_port", std::to_string(broker_->port()));
    for (const auto &[k, v] : extra)
      station_->set(k, v);
    station_->wrap(split_words(getenv("TAGSTATION_BENCH_WRAP")));
    station_->env("TZ", noon_tz());
    if (!cloud.connect(broker_->port(), "bench-cloud") ||
        !base.connect(broker_->port(), "bench-base") || !up.connect(broker_->port(), "bench-up") ||
        (watch_commands && !base.subscribe(kCommandTopic)) || !up.subscribe(kReplyTopic) ||
        !up.subscribe(kReportTopic)) {
      fprintf(stderr, "bench clients did not connect\n");
      return false;
    }
    if (!station_->start()) {
      fprintf(stderr, "station did not start\n");
      return false;
    }
    start_us = mono_us();
    if (!broker_->wait_log(kCommandTopic, 1, 30s)) {
      fprintf(stderr, "station did not subscribe\n%s\n", output().c_str());
      return false;
    }
    subscribed_us = mono_us();
    return true;
  }
  pid_t pid() const {
    return station_->pid();
  }
  // The broker goes away (SIGKILL, as a failure) and comes back on its port.
  void stop_broker() {
    broker_->stop();
  }
  bool start_broker() {
    return broker_->start();
  }
  int broker_port() const {
    return broker_->port();
  }
  pid_t broker_pid() const {
    return broker_->pid();
  }
  std::string output() const {
    return station_->output();
  }
  int64_t publish(const std::string &payload) {
    return cloud.publish(kCommandTopic, payload);
  }
  // Publishes and waits until the broker has completed the QoS 2 exchange:
  // a burst of hundreds of sends from one asynchronous client stalls in the
  // client library after its first few, which would measure the publisher
  // instead of the station.
  void publish_completed(const std::string &payload) {
    long done = cloud.completed();
    (void)publish(payload);
    (void)ts_test::wait_until([&] { return cloud.completed() > done; }, std::chrono::seconds(5));
  }
  // Replies and tag reports so far.
  std::vector<Arrival> uplinks() {
    return up.arrivals();
  }
  bool wait_reply(const std::string &id, std::chrono::milliseconds limit, int64_t *t = nullptr) {
    return ts_test::wait_until(
        [&] {
          for (const auto &a : up.arrivals()) {
            if (a.topic == kReplyTopic && parse_uplink(a.payload).message_id == id) {
              if (t != nullptr)
                *t = a.t_us;
              return true;
            }
          }
          return false;
        },
        limit);
  }
  std::map<std::string, std::string> vstatus() {
    std::vector<std::string> reply;
    std::map<std::string, std::string> out;
    if (!vradio.command("status", &reply) || reply.empty())
      return out;
    std::istringstream in(reply[0]);
    std::string kv;
    while (in >> kv) {
      size_t eq = kv.find('=');
      if (eq != std::string::npos)
        out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
  }
  // Queues frames (hex of whole frames) on a vradio line in chunks.
  void send_frames(const std::string &line, const std::vector<std::string> &frames) {
    std::string chunk;
    size_t n = 0;
    for (const auto &f : frames) {
      chunk += f;
      if (++n == 500) {
        (void)vradio.command("send " + line + " " + chunk);
        chunk.clear();
        n = 0;
      }
    }
    if (!chunk.empty())
      (void)vradio.command("send " + line + " " + chunk);
  }

  // Bytes the daily log files (Log.*) of the working folder hold now.
  long long log_bytes() const {
    long long total = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(station_->work_dir(), ec)) {
      if (e.path().filename().string().rfind("Log.", 0) == 0 && e.is_regular_file(ec))
        total += static_cast<long long>(e.file_size(ec));
    }
    return total;
  }

  ts_test::Vradio vradio;
  Client cloud, base, up;
  int64_t start_us = 0, subscribed_us = 0;
  // The bench's own subscriber to the command topic (arrival stamps).
  bool watch_commands = true;

 private:
  ts_test::TempDir tmp_;
  std::unique_ptr<ts_test::Broker> broker_;
  std::unique_ptr<ts_sys::RigStation> station_;
};

const VradioFrame *find_frame(const std::vector<VradioFrame> &fs, const std::string &dir,
                              const std::string &line, const std::string &kind,
                              const std::string &why = "") {
  for (const auto &f : fs) {
    if (f.dir == dir && f.line == line && f.kind == kind && (why.empty() || f.field("why") == why))
      return &f;
  }
  return nullptr;
}

// ------------------------------------------------------------ paths

// Cloud command -> head frame, and ready word -> payload frame, one command
// at a time with the gate open and the queue empty.
void bench_cmd(int n) {
  Rig rig;
  if (!rig.start({"--unit-ms", "10"}))
    return;
  sleep_ms(1000);
  std::vector<double> head, broker, share, payload;
  for (int i = 0; i < n; ++i) {
    std::string id = fmt("c%06d", i);
    uint64_t seq0 = rig.vradio.last_seq();
    size_t base0 = rig.base.count();
    int64_t t0 = rig.publish(light_on(id, 1));
    VradioFrame close;
    if (!rig.vradio.wait_frame(
            [](const VradioFrame &f) {
              return f.dir == "tx" && f.kind == "ack" && f.field("why") == "payload";
            },
            5s, &close, seq0)) {
      note("no closing word for " + id);
      continue;
    }
    auto fs = rig.vradio.frames(seq0);
    const VradioFrame *h = find_frame(fs, "rx", "send", "head");
    const VradioFrame *ready = find_frame(fs, "tx", "send", "ack", "head");
    const VradioFrame *p = find_frame(fs, "rx", "send", "payload");
    auto arr = rig.base.arrivals();
    int64_t tb = -1;
    for (size_t k = base0; k < arr.size(); ++k) {
      if (arr[k].payload.find(id) != std::string::npos)
        tb = arr[k].t_us;
    }
    if (h != nullptr) {
      head.push_back(static_cast<double>(h->t_us - t0));
      if (tb >= 0) {
        broker.push_back(static_cast<double>(tb - t0));
        share.push_back(static_cast<double>(h->t_us - tb));
      }
    }
    if (ready != nullptr && p != nullptr)
      payload.push_back(static_cast<double>(p->t_us - ready->t_us));
    // The acknowledgement thread pauses 100 ms after the closing word and
    // the dispatcher 120 ms after its pass: let both be waiting again.
    sleep_ms(300);
  }
  row("cloud command -> head frame at module", spread_ms(head), "-", NAN);
  row("  broker delivery to a plain subscriber", spread_ms(broker), "-", NAN);
  double p99 = pct(share, 99);
  row("  station's share (head - plain subscriber)", spread_ms(share), "p99 <= 2 ms", p99 / 2000.0);
  row("ready word -> payload frame at module", spread_ms(payload), "p99 < 1 ms",
      pct(payload, 99) / 1000.0);
}

// Cloud command -> head frame at the module and -> the station's reply,
// one "3015" at a time after a pause: N after 1 s of silence, N after
// 0.1-0.2 s. An idle link costs what its first packet waits for (a timer in
// a library thread, a delayed acknowledgement, Nagle's algorithm).
void bench_pause(int n) {
  Rig rig;
  if (!rig.start({"--unit-ms", "10"}))
    return;
  sleep_ms(1000);
  auto measure = [&](const char *label, int pause_lo, int pause_hi) {
    std::vector<double> head, reply, share;
    for (int i = 0; i < n; ++i) {
      // Let the previous command's closing word and the acknowledgement
      // thread's pause pass, then stay silent for the pause.
      sleep_ms(pause_lo + (pause_hi > pause_lo ? i * 37 % (pause_hi - pause_lo + 1) : 0));
      std::string id = fmt("p%s%05d", label, i);
      uint64_t seq0 = rig.vradio.last_seq();
      size_t base0 = rig.base.count();
      int64_t t0 = rig.publish(light_on(id, 1));
      VradioFrame close;
      if (!rig.vradio.wait_frame(
              [](const VradioFrame &f) {
                return f.dir == "tx" && f.kind == "ack" && f.field("why") == "payload";
              },
              5s, &close, seq0)) {
        note("no closing word for " + id);
        continue;
      }
      int64_t tr = -1;
      if (rig.wait_reply(id, 5s, &tr))
        reply.push_back(static_cast<double>(tr - t0));
      auto fs = rig.vradio.frames(seq0);
      const VradioFrame *h = find_frame(fs, "rx", "send", "head");
      int64_t tb = -1;
      auto arr = rig.base.arrivals();
      for (size_t k = base0; k < arr.size(); ++k) {
        if (arr[k].payload.find(id) != std::string::npos)
          tb = arr[k].t_us;
      }
      if (h != nullptr) {
        head.push_back(static_cast<double>(h->t_us - t0));
        if (tb >= 0)
          share.push_back(static_cast<double>(h->t_us - tb));
      }
    }
    row(fmt("cloud command -> head frame, %s pause", label), spread_ms(head), "-", NAN);
    row(fmt("  station's share, %s pause", label), spread_ms(share), "-", NAN);
    row(fmt("cloud command -> reply, %s pause", label), spread_ms(reply), "-", NAN);
  };
  // The acknowledgement thread pauses 100 ms after the closing word: the
  // short pauses start after it.
  measure("0.1-0.2 s", 100, 200);
  measure("1 s", 1000, 1000);
}

// Sustained command cycle with a prompt module.
void bench_cycle(int n) {
  Rig rig;
  if (!rig.start({"--unit-ms", "10"}))
    return;
  sleep_ms(1000);
  uint64_t seq0 = rig.vradio.last_seq();
  // The station's queue fills at once, since it takes about 240 ms per
  // command and a completed publish about a millisecond.
  for (int i = 0; i < n; ++i)
    rig.publish_completed(light_on(fmt("y%06d", i), 1));
  auto closes = [&] {
    int c = 0;
    for (const auto &f : rig.vradio.frames(seq0))
      c += f.dir == "tx" && f.kind == "ack" && f.field("why") == "payload";
    return c;
  };
  (void)ts_test::wait_until([&] { return closes() >= n; }, std::chrono::seconds(n + 30));
  std::vector<int64_t> heads;
  for (const auto &f : rig.vradio.frames(seq0)) {
    if (f.dir == "rx" && f.kind == "head")
      heads.push_back(f.t_us);
  }
  if (heads.size() < 2) {
    note("fewer than two head frames");
    return;
  }
  double span_s = static_cast<double>(heads.back() - heads.front()) / 1e6;
  double rate = static_cast<double>(heads.size() - 1) / span_s;
  std::vector<double> gaps;
  for (size_t i = 1; i < heads.size(); ++i)
    gaps.push_back(static_cast<double>(heads[i] - heads[i - 1]));
  row(fmt("command cycle, %zu \"3015\" queued", heads.size()),
      fmt("%.3f commands/s (mean gap %.1f ms)", rate, span_s * 1000 / (heads.size() - 1)),
      ">= 0.95 x 4.167/s", rate / (1000.0 / 240.0));
  row("  gap between head frames", spread_ms(gaps), "-", NAN);
}

// Tag event (light off) -> report at a subscriber, line paced at 115200.
// With `buffer` > 0 the same with the uplink buffer on (the online path).
void bench_event(int n, int buffer = 0) {
  Rig rig;
  std::map<std::string, std::string> extra;
  if (buffer > 0)
    extra["uplink_buffer"] = std::to_string(buffer);
  if (!rig.start({"--unit-ms", "10", "--pace", "--events", "back"}, extra))
    return;
  sleep_ms(1000);
  std::vector<double> lat;
  for (int i = 0; i < n; ++i) {
    uint64_t seq0 = rig.vradio.last_seq();
    size_t up0 = rig.up.count();
    uint16_t battery = static_cast<uint16_t>(1000 + i);
    (void)rig.vradio.command(fmt("report 00A1B2C3 82 %u", battery));
    VradioFrame ev;
    if (!rig.vradio.wait_frame("tx", "back", "event", "", "", 2s, &ev, seq0))
      continue;
    int64_t tr = -1;
    (void)ts_test::wait_until(
        [&] {
          auto a = rig.up.arrivals();
          for (size_t k = up0; k < a.size(); ++k) {
            Uplink u = parse_uplink(a[k].payload);
            if (u.scene == "2" && !u.lights.empty() &&
                u.lights[0].second == std::to_string(battery)) {
              tr = a[k].t_us;
              return true;
            }
          }
          return false;
        },
        3s);
    // vradio logs the frame when it queues it; at line rate its last byte
    // leaves 32 byte times later (the line was idle).
    if (tr >= 0)
      lat.push_back(static_cast<double>(tr) - (static_cast<double>(ev.t_us) + 32 * kByteUs));
    sleep_ms(30);
  }
  row(buffer > 0 ? fmt("tag event -> light-off report, uplink_buffer = %d", buffer)
                 : std::string("tag event last byte -> light-off report"),
      spread_ms(lat), "p99 < 5 ms", pct(lat, 99) / 5000.0);
}

// Broker away, n light-off reports kept by the uplink buffer, broker back:
// how many arrive, in order and once, and the time from the station's
// reconnection (its log line, 1 ms resolution) to the first and the last.
void bench_outage(int n) {
  Rig rig;
  if (!rig.start({"--unit-ms", "10", "--events", "back"}, {{"uplink_buffer", "100000"}}))
    return;
  sleep_ms(500);
  auto count = [&](const std::string &text) {
    const std::string out = rig.output();
    int c = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      ++c;
    return c;
  };
  rig.stop_broker();
  (void)ts_test::wait_until([&] { return count("mqtt net failure_times = ") >= 1; }, 10s);
  const int reports0 = count("mqtt_server_light_status_report");
  for (int i = 1; i <= n; ++i)
    (void)rig.vradio.command(fmt("report 00A1B2C3 82 %d", i));
  (void)ts_test::wait_until(
      [&] { return count("mqtt_server_light_status_report") >= reports0 + n; }, 30s);
  // Back right after a failed attempt, so the cloud's client is there
  // before the station's next one.
  const int failures = count("mqtt net failure_times = ");
  (void)ts_test::wait_until([&] { return count("mqtt net failure_times = ") > failures; }, 30s);
  if (!rig.start_broker()) {
    note("broker did not come back");
    return;
  }
  Client late;
  if (!late.connect(rig.broker_port(), "bench-late") || !late.subscribe(kReportTopic)) {
    note("cloud client did not connect");
    return;
  }
  std::vector<int> got;
  int64_t first = -1, last = -1;
  (void)ts_test::wait_until(
      [&] {
        got.clear();
        for (const auto &a : late.arrivals()) {
          Uplink u = parse_uplink(a.payload);
          if (u.scene == "2" && !u.lights.empty()) {
            got.push_back(static_cast<int>(std::strtol(u.lights[0].second.c_str(), nullptr, 10)));
            if (first < 0)
              first = a.t_us;
            last = a.t_us;
          }
        }
        return static_cast<int>(got.size()) >= n;
      },
      60s);
  sleep_ms(500);
  const std::string out = rig.output();
  size_t at = out.rfind("mqtt_utils_connected");
  int64_t connected = -1;
  if (at != std::string::npos) {
    size_t lb = out.rfind('[', at);
    connected = log_stamp_to_mono(out.substr(lb + 1, 18));
  }
  bool in_order = true;
  std::set<int> distinct(got.begin(), got.end());
  for (size_t k = 0; k < got.size(); ++k)
    in_order = in_order && got[k] == static_cast<int>(k) + 1;
  row(fmt("outage: %d light-off reports kept", n),
      fmt("%zu arrived, %zu distinct, in order: %s", got.size(), distinct.size(),
          in_order ? "yes" : "no"),
      "all, once, in order", static_cast<double>(distinct.size()) / n);
  if (connected >= 0 && last >= 0) {
    row("  reconnect -> last kept report",
        fmt("%.1f ms (first %.1f ms)", (last - connected) / 1000.0, (first - connected) / 1000.0),
        "-", NAN);
  }
}

// Failover over a list of two brokers (mqtt_hosts), both idle on loopback:
// the broker in use is killed (SIGKILL) n times, back and forth, the killed
// one started again while the station is on the other. Per kill: the kill
// -> the station's CONNECT at the other broker (its log's "New client
// connected ... as <serial>") and -> the station's subscription there
// (connected and serving).
void bench_failover(int n) {
  ts_test::TempDir tmp;
  std::array<std::unique_ptr<ts_test::Broker>, 2> broker{
      std::make_unique<ts_test::Broker>(tmp.file("broker1")),
      std::make_unique<ts_test::Broker>(tmp.file("broker2"))};
  if (!broker[0]->start() || !broker[1]->start()) {
    note("a broker did not start");
    return;
  }
  const std::string work = tmp.file("work"), board = tmp.file("board");
  (void)mkdir(work.c_str(), 0755);
  (void)mkdir(board.c_str(), 0755);
  (void)ts_test::write_file(work + "/savedDevSn", kSn);
  (void)ts_test::write_file(work + "/mqttRawPassword", "bench-raw-password");
  const std::string conf = "workdir = " + work + "\nboard = sim\nboard_sim_dir = " + board +
                           "\nprobe_hosts = 127.0.0.1 127.0.0.1\n" +
                           "uart_send = " + tmp.file("no-uart-send") +
                           "\nuart_recv_data = " + tmp.file("no-uart-data") +
                           "\nuart_recv_back = " + tmp.file("no-uart-back") +
                           "\nmqtt_hosts = 127.0.0.1:" + std::to_string(broker[0]->port()) +
                           " 127.0.0.1:" + std::to_string(broker[1]->port()) + "\n";
  (void)ts_test::write_file(tmp.file("station.conf"), conf);
  ts_test::Child station;
  if (!station.start({TAGSTATION_BIN}, {{"TAGSTATION_CONFIG", tmp.file("station.conf")}},
                     tmp.file("station.out"), work)) {
    note("station did not start");
    return;
  }
  const std::string connected = std::string("connected from 127.0.0.1");
  const std::string subscribed = std::string(" ") + kCommandTopic;
  auto count_in = [](const std::string &s, const std::string &text) {
    int c = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
      ++c;
    return c;
  };
  if (!broker[0]->wait_log(subscribed, 1, 30s)) {
    note("station did not subscribe");
    return;
  }
  std::vector<double> to_connect, to_subscribe;
  int on = 0;
  for (int k = 1; k <= n; ++k) {
    const int next = 1 - on;
    const std::string log = broker[next]->log();
    const int c0 = count_in(log, connected), s0 = count_in(log, subscribed);
    sleep_ms(300);  // the session settles (its station report out)
    const int64_t t0 = mono_us();
    broker[on]->stop();
    int64_t t1 = -1, t2 = -1;
    (void)ts_test::wait_until(
        [&] {
          const std::string l = broker[next]->log();
          if (t1 < 0 && count_in(l, connected) > c0)
            t1 = mono_us();
          if (t2 < 0 && count_in(l, subscribed) > s0)
            t2 = mono_us();
          return t2 >= 0;
        },
        30s);
    if (t1 < 0 || t2 < 0) {
      note(fmt("kill %d: the station did not come to broker %d", k, next + 1));
      return;
    }
    to_connect.push_back(static_cast<double>(t1 - t0));
    to_subscribe.push_back(static_cast<double>(t2 - t0));
    row(fmt("failover kill %d: broker %d -> %d", k, on + 1, next + 1),
        fmt("CONNECT %.1f ms, subscribed %.1f ms", (t1 - t0) / 1000.0, (t2 - t0) / 1000.0),
        "<= 300 ms", (t2 - t0) / 300000.0);
    if (!broker[on]->start()) {
      note("the killed broker did not start again");
      return;
    }
    on = next;
  }
  row("failover: kill -> CONNECT at the other broker", spread_ms(to_connect), "-", NAN);
  row("failover: kill -> subscribed there", spread_ms(to_subscribe), "<= 300 ms",
      pct(to_subscribe, 100) / 300000.0);
  const std::string out = ts_test::read_file(tmp.file("station.out"));
  row("failover: failures counted / waits before an attempt",
      fmt("%d / %d", count_in(out, "mqtt net failure_times = "), count_in(out, "next attempt in")),
      fmt("%d / 0", n), NAN);
  station.kill_now();
  (void)station.wait_exit(2s, nullptr);
}

// Both event lines at full line rate; every fourth back frame a light-off.
void bench_intake(int seconds) {
  Rig rig;
  if (!rig.start({"--unit-ms", "10", "--pace"}))
    return;
  sleep_ms(2000);
  const int frames = static_cast<int>(seconds * 11520.0 / 32.0);
  const int distinct = 4800;  // serials cycled on uartRecvBack (the table holds 5000)
  std::vector<std::string> back, data;
  for (int i = 0; i < frames; ++i) {
    bool off = i % 4 == 3;
    back.push_back(event_hex(0x30000000u + static_cast<uint32_t>(i % distinct), off ? 0x82 : 0x83,
                             static_cast<uint16_t>(i), static_cast<uint32_t>(i)));
    data.push_back(
        event_hex(0x40000000u + static_cast<uint32_t>(i), 0x83, 1, static_cast<uint32_t>(i)));
  }
  pid_t pid = rig.pid();
  long t0 = proc_ticks(pid);
  auto threads0 = thread_ticks(pid);
  int64_t w0 = mono_us();
  // Interleave the chunks so both lines start together.
  for (size_t k = 0; k < back.size(); k += 500) {
    size_t e = std::min(back.size(), k + 500);
    rig.send_frames("back", std::vector<std::string>(back.begin() + k, back.begin() + e));
    rig.send_frames("data", std::vector<std::string>(data.begin() + k, data.begin() + e));
  }
  // Follow the module's output queues: at line rate they empty in `seconds`.
  double worst_lag_data = 0, worst_lag_back = 0;
  int64_t end_data = -1, end_back = -1;
  const double total_bytes = frames * 32.0;
  while (mono_us() - w0 < (seconds + 30) * 1000000ll && (end_data < 0 || end_back < 0)) {
    sleep_ms(500);
    auto st = rig.vstatus();
    double el = static_cast<double>(mono_us() - w0) / 1e6;
    double expect_left = std::max(0.0, total_bytes - el * 11520.0);
    double qd = std::strtod(st["data_queued"].c_str(), nullptr);
    double qb = std::strtod(st["back_queued"].c_str(), nullptr);
    worst_lag_data = std::max(worst_lag_data, (qd - expect_left) / 11520.0);
    worst_lag_back = std::max(worst_lag_back, (qb - expect_left) / 11520.0);
    if (qd == 0 && end_data < 0)
      end_data = mono_us();
    if (qb == 0 && end_back < 0)
      end_back = mono_us();
  }
  sleep_ms(500);  // the last bytes leave the pty
  int64_t w1 = mono_us();
  long t1 = proc_ticks(pid);
  auto threads1 = thread_ticks(pid);
  double cpu_s = static_cast<double>(t1 - t0) / static_cast<double>(clk_tck());
  double wall_s = static_cast<double>(w1 - w0) / 1e6;
  // Light-off reports, one per fourth back frame, each with its index as
  // battery value.
  const int offs = frames / 4;
  std::set<int> got;
  (void)ts_test::wait_until(
      [&] {
        got.clear();
        for (const auto &a : rig.uplinks()) {
          Uplink u = parse_uplink(a.payload);
          if (u.scene == "2" && !u.lights.empty())
            got.insert(static_cast<int>(std::strtol(u.lights[0].second.c_str(), nullptr, 10)));
        }
        return static_cast<int>(got.size()) >= offs;
      },
      30s);
  row(fmt("intake %d s, both lines at line rate", seconds),
      fmt("%d frames/line; light-offs reported %zu/%d", frames, got.size(), offs), "all",
      static_cast<double>(got.size()) / offs);
  row("  station CPU during intake",
      fmt("%.2f %% of one core (%.2f s in %.1f s)", 100.0 * cpu_s / wall_s, cpu_s, wall_s), "< 5 %",
      (100.0 * cpu_s / wall_s) / 5.0);
  std::string busiest;
  for (const auto &[name, t] : threads1) {
    long d = t - threads0[name];
    if (d > 0)
      busiest += fmt("%s %.2fs ", name.c_str(), static_cast<double>(d) / clk_tck());
  }
  note("CPU by thread: " + busiest);
  row("  uartRecvData drained",
      fmt("queue empty after %.1f s; worst lag %.2f s", end_data < 0 ? -1.0 : (end_data - w0) / 1e6,
          worst_lag_data),
      fmt("%.1f s (line)", frames * 32 / 11520.0), NAN);
  row("  uartRecvBack drained",
      fmt("queue empty after %.1f s; worst lag %.2f s", end_back < 0 ? -1.0 : (end_back - w0) / 1e6,
          worst_lag_back),
      fmt("%.1f s (line)", frames * 32 / 11520.0), NAN);
  // Every back serial in the tag table: ask for a search report.
  sleep_ms(1000);
  (void)rig.publish(envelope("s-intake", "5005", R"({"scene":"1","timeout":"30"})"));
  int64_t tr = 0;
  std::set<std::string> sns;
  if (rig.wait_reply("s-intake", 40s, &tr)) {
    sleep_ms(500);
    for (const auto &a : rig.uplinks()) {
      Uplink u = parse_uplink(a.payload);
      if (u.message_id == "s-intake" && u.scene == "1") {
        for (const auto &l : u.lights)
          sns.insert(l.first);
      }
    }
  }
  int back_in = 0, data_in = 0;
  for (const auto &s : sns) {
    back_in += s.rfind("3", 0) == 0;
    data_in += s.rfind("4", 0) == 0;
  }
  row("  uartRecvBack serials in the tag table",
      fmt("%d/%d (uartRecvData serials: %d)", back_in, std::min(distinct, frames), data_in), "all",
      static_cast<double>(back_in) / std::min(distinct, frames));
  std::string out = rig.output();
  note(fmt("station read faults logged: %d preamble/short lines",
           ts_test::count_occurrences(out, "preamble") + ts_test::count_occurrences(out, "short")));
}

// A burst of n light-offs on uartRecvBack at the line's rate (paced: 360
// frames/s; unpaced: as fast as the pseudo-terminal takes them), each with
// its own serial, at QoS qos, with the uplink buffer at `buffer` (0: off):
// which reports arrive, once and in order, and the station's resident size
// before and after.
void bench_burst(int n, int qos, int buffer, bool pace, bool stall) {
  Rig rig;
  std::map<std::string, std::string> extra = {{"mqtt_qos", std::to_string(qos)}};
  if (buffer > 0)
    extra["uplink_buffer"] = std::to_string(buffer);
  // TAGSTATION_BENCH_SETTINGS: more station settings, "key=value" words
  // (e.g. "uplink_window=auto mqtt_broker_inflight=20").
  for (const std::string &kv : split_words(getenv("TAGSTATION_BENCH_SETTINGS"))) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos && eq > 0)
      extra[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> vargs = {"--unit-ms", "10", "--events", "back"};
  if (pace)
    vargs.push_back("--pace");
  if (!rig.start(vargs, extra))
    return;
  sleep_ms(1500);
  const pid_t pid = rig.pid();
  const long rss0 = status_kib(pid, "VmRSS:");
  const size_t up0 = rig.uplinks().size();
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i)
    frames.push_back(event_hex(0x30000000u + static_cast<uint32_t>(i), 0x82,
                               static_cast<uint16_t>(1 + i % 60000), static_cast<uint32_t>(i)));
  const int64_t t0 = mono_us();
  // A stalled broker (SIGSTOP) takes nothing until every report is made.
  if (stall)
    (void)kill(rig.broker_pid(), SIGSTOP);
  rig.send_frames("back", frames);
  if (stall) {
    (void)ts_test::wait_until(
        [&] {
          return ts_test::count_occurrences(rig.output(), "mqtt_server_light_status_report") >= n;
        },
        std::chrono::seconds(60 + n / 300));
    (void)kill(rig.broker_pid(), SIGCONT);
  }
  std::vector<int> order;
  auto collect = [&] {
    order.clear();
    auto a = rig.uplinks();
    for (size_t k = up0; k < a.size(); ++k) {
      Uplink u = parse_uplink(a[k].payload);
      if (u.scene == "2" && !u.lights.empty())
        order.push_back(
            static_cast<int>(std::strtoul(u.lights[0].first.c_str(), nullptr, 16) - 0x30000000u));
    }
  };
  // Done when all have come, or nothing new came for 10 s.
  size_t seen = 0;
  int64_t last_new = mono_us();
  int64_t t_last = t0;
  while (mono_us() - last_new < 10000000ll) {
    sleep_ms(200);
    collect();
    if (order.size() != seen) {
      seen = order.size();
      last_new = t_last = mono_us();
    }
    if (static_cast<int>(seen) >= n)
      break;
  }
  sleep_ms(2000);  // anything sent twice would be here now
  collect();
  std::set<int> distinct(order.begin(), order.end());
  const bool in_order = std::is_sorted(order.begin(), order.end());
  const long rss1 = status_kib(pid, "VmRSS:");
  const std::string out = rig.output();
  const std::string what =
      fmt("burst of %d light-offs, QoS %d, uplink_buffer = %d, %s%s", n, qos, buffer,
          pace ? "line rate" : "unpaced", stall ? ", broker stalled" : "");
  row(what,
      fmt("%zu/%d arrived, %zu copies, %s, last after %.1f s", distinct.size(), n, order.size(),
          in_order ? "in order" : "OUT OF ORDER", static_cast<double>(t_last - t0) / 1e6),
      "all, once, in order", static_cast<double>(distinct.size()) / n);
  row("  station resident size", fmt("%ld KiB before, %ld KiB after", rss0, rss1), "flat",
      static_cast<double>(rss1) / static_cast<double>(rss0));
  note(fmt("refused by the library: %d, dropped by the buffer: %d, set aside: %d",
           ts_test::count_occurrences(out, "mqtt: failed to start publish"),
           ts_test::count_occurrences(out, "uplink buffer: full at"),
           ts_test::count_occurrences(out, "set aside")));
}

// Search report over a full table of 5000 distinct tags.
void bench_search() {
  Rig rig;
  if (!rig.start({"--unit-ms", "10", "--events", "back"}))
    return;
  sleep_ms(1000);
  std::vector<std::string> frames;
  for (int i = 0; i < 5000; ++i)
    frames.push_back(
        event_hex(0x50000000u + static_cast<uint32_t>(i), 0x83, 77, static_cast<uint32_t>(i)));
  rig.send_frames("back", frames);
  (void)ts_test::wait_until([&] { return rig.vstatus()["back_queued"] == "0"; }, 60s);
  sleep_ms(3000);
  size_t up0 = rig.up.count();
  (void)rig.publish(envelope("s-full", "5005", R"({"scene":"1","timeout":"30"})"));
  int64_t t_reply = 0;
  if (!rig.wait_reply("s-full", 40s, &t_reply)) {
    note("no search reply");
    return;
  }
  int64_t first = -1, last = t_reply;
  int messages = 1, tags = 0;
  auto ups = rig.uplinks();
  for (size_t k = up0; k < ups.size(); ++k) {
    Uplink u = parse_uplink(ups[k].payload);
    if (u.message_id == "s-full" && u.scene == "1") {
      ++messages;
      tags += static_cast<int>(u.lights.size());
      if (first < 0)
        first = ups[k].t_us;
      last = std::max(last, ups[k].t_us);
    }
  }
  // The window closes where search_tag_report starts: its first log line.
  std::string out = rig.output();
  size_t at = out.find("tagCountNew:");
  int64_t close = -1;
  if (at != std::string::npos) {
    size_t lb = out.rfind('[', at);
    close = log_stamp_to_mono(out.substr(lb + 1, 18));
  }
  row(fmt("search report, 5000 tags (%s)", g_workbase.c_str()),
      fmt("close -> last of %d msgs %.1f ms (first %.1f)", messages, (last - close) / 1000.0,
          (first - close) / 1000.0),
      "< 500 ms", (last - close) / 1000.0 / 500.0);
  note(fmt("%d tags reported; close time from the station log (1 ms resolution)", tags));
}

// Resident memory idle and with a full cloud message queue; idle CPU.
void bench_footprint(int idle_s) {
  Rig rig;
  if (!rig.start({"--unit-ms", "10"}))
    return;
  sleep_ms(3000);
  pid_t pid = rig.pid();
  long rss_idle = status_kib(pid, "VmRSS:");
  row("RSS idle after start-up", fmt("%.2f MiB", rss_idle / 1024.0), "< 8 MiB",
      rss_idle / 1024.0 / 8.0);
  long t0 = proc_ticks(pid);
  auto th0 = thread_ticks(pid);
  int64_t w0 = mono_us();
  sleep_ms(idle_s * 1000);
  long t1 = proc_ticks(pid);
  auto th1 = thread_ticks(pid);
  double wall = (mono_us() - w0) / 1e6;
  double cpu = static_cast<double>(t1 - t0) / clk_tck();
  row(fmt("CPU idle (%d s, extrapolated)", idle_s),
      fmt("%.2f s per hour (%.3f %% of a core)", cpu * 3600 / wall, 100 * cpu / wall), "-", NAN);
  std::string by;
  for (const auto &[name, t] : th1) {
    long d = t - th0[name];
    if (d > 0)
      by += fmt("%s %.2fs/h ", name.c_str(), d * 3600.0 / clk_tck() / wall);
  }
  note("idle CPU by thread: " + (by.empty() ? std::string("none measurable") : by));
  // Full queue: the module stays silent after the first head frame.
  (void)rig.vradio.command("silent on");
  const int total = 10000;
  for (int i = 0; i < total; ++i)
    rig.publish_completed(light_on(fmt("q%06d", i), 5));
  (void)ts_test::wait_until([&] { return rig.cloud.completed() >= total; }, 120s);
  long last = -1;
  for (int i = 0; i < 30; ++i) {
    sleep_ms(1000);
    long now = status_kib(pid, "VmRSS:");
    if (now == last)
      break;
    last = now;
  }
  long hwm = status_kib(pid, "VmHWM:");
  row("RSS with 9999 cloud messages held",
      fmt("%.2f MiB (peak VmHWM %.2f MiB)", last / 1024.0, hwm / 1024.0), "< 24 MiB",
      hwm / 1024.0 / 24.0);
}

// The daily log's growth: bytes per light-off report, per "3015" light-on
// command with one tag (its frames, closing word and reply) and per minute
// idle, each measured on its own, then the rate at a soak-like load (20
// light-offs/s, 3 commands/s), for sizing log_max_mb.
void bench_lograte(int n) {
  Rig rig;
  if (!rig.start({"--unit-ms", "10"}))
    return;
  sleep_ms(2000);
  long long b0 = rig.log_bytes();
  sleep_ms(10000);
  const double idle_per_min = static_cast<double>(rig.log_bytes() - b0) * 6.0;
  // Light-offs, one report each.
  const size_t up0 = rig.uplinks().size();
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i)
    frames.push_back(event_hex(0x30000000u + static_cast<uint32_t>(i % 4000), 0x82,
                               static_cast<uint16_t>(1 + i), static_cast<uint32_t>(i)));
  b0 = rig.log_bytes();
  rig.send_frames("back", frames);
  (void)ts_test::wait_until([&] { return rig.uplinks().size() >= up0 + static_cast<size_t>(n); },
                            120s);
  sleep_ms(500);
  const double per_off = static_cast<double>(rig.log_bytes() - b0) / n;
  // Light-on commands, one at a time, each to its reply.
  b0 = rig.log_bytes();
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    std::string id = fmt("l%06d", i);
    (void)rig.publish(light_on(id, 1));
    answered += rig.wait_reply(id, 5s) ? 1 : 0;
  }
  sleep_ms(500);
  const double per_cmd = static_cast<double>(rig.log_bytes() - b0) / std::max(answered, 1);
  row("log bytes per light-off report", fmt("%.0f B", per_off), "-", NAN);
  row("log bytes per light-on command (1 tag)", fmt("%.0f B (%d answered)", per_cmd, answered), "-",
      NAN);
  row("log bytes idle", fmt("%.0f B per minute", idle_per_min), "-", NAN);
  const double per_hour = (20 * per_off + 3 * per_cmd) * 3600 + idle_per_min * 60;
  row("log growth at 20 light-offs/s + 3 commands/s", fmt("%.1f MB/h", per_hour / 1e6), "-", NAN);
}

// One control socket request: connect, send, read to the end. Returns the
// answer ("" when the socket could not be reached).
std::string control_request(const std::string &path, const std::string &request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (fd >= 0)
      (void)close(fd);
    return "";
  }
  const std::string line = request + "\n";
  (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  (void)close(fd);
  return out;
}

// N single "3015"s, one at a time: cloud command -> head frame at the
// module, and the station's share of it (from the broker's delivery to a
// plain subscriber), as two rows labelled `label`.
void measure_commands(Rig &rig, int n, const char *label) {
  std::vector<double> head, share;
  for (int i = 0; i < n; ++i) {
    std::string id = fmt("k%s%05d", label, i);
    uint64_t seq0 = rig.vradio.last_seq();
    size_t base0 = rig.base.count();
    int64_t t0 = rig.publish(light_on(id, 1));
    VradioFrame close;
    if (!rig.vradio.wait_frame(
            [](const VradioFrame &f) {
              return f.dir == "tx" && f.kind == "ack" && f.field("why") == "payload";
            },
            5s, &close, seq0)) {
      note("no closing word for " + id);
      continue;
    }
    auto fs = rig.vradio.frames(seq0);
    const VradioFrame *h = find_frame(fs, "rx", "send", "head");
    int64_t tb = -1;
    auto arr = rig.base.arrivals();
    for (size_t k = base0; k < arr.size(); ++k) {
      if (arr[k].payload.find(id) != std::string::npos)
        tb = arr[k].t_us;
    }
    if (h != nullptr) {
      head.push_back(static_cast<double>(h->t_us - t0));
      if (tb >= 0)
        share.push_back(static_cast<double>(h->t_us - tb));
    }
    sleep_ms(300);
  }
  row(fmt("cloud command -> head frame, %s", label), spread_ms(head), "-", NAN);
  row(fmt("  station's share, %s", label), spread_ms(share), "p99 <= 2 ms",
      pct(share, 99) / 2000.0);
}

// Command latency with and without a hundred control socket clients that
// ask for the status page (and the tag table) as fast as the station
// answers: cloud command -> head frame at the module, and the station's
// share of it, for N single "3015"s each; the answers and refusals the
// clients got; the processor time of the thread "control".
void bench_control(int n) {
  std::string tmpl = g_workbase + "/tagstation-ctl-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror(tmpl.c_str());
    return;
  }
  const std::string dir = buf.data();
  const std::string sock = dir + "/control";
  Rig rig;
  if (!rig.start({"--unit-ms", "10"}, {{"control_socket", sock}}))
    return;
  sleep_ms(1000);
  measure_commands(rig, n, "quiet");
  std::atomic<bool> stop{false};
  std::atomic<long> pages{0}, refused{0}, unreachable{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 100; ++c) {
    clients.emplace_back([&, c] {
      const char *request = c % 10 == 0 ? "tags" : "status --json";
      while (!stop.load()) {
        std::string a = control_request(sock, request);
        if (a.empty())
          unreachable.fetch_add(1);
        else if (a.rfind("error:", 0) == 0)
          refused.fetch_add(1);
        else
          pages.fetch_add(1);
      }
    });
  }
  sleep_ms(500);
  auto threads0 = thread_ticks(rig.pid());
  int64_t t0 = mono_us();
  measure_commands(rig, n, "100 clients");
  double wall = static_cast<double>(mono_us() - t0) / 1e6;
  auto threads1 = thread_ticks(rig.pid());
  stop.store(true);
  for (auto &t : clients)
    t.join();
  row("control socket answers during the flood",
      fmt("%ld pages, %ld refused busy, %ld unreachable", pages.load(), refused.load(),
          unreachable.load()),
      "-", NAN);
  double control_s = static_cast<double>(threads1["control"] - threads0["control"]) / clk_tck();
  row("  CPU of thread \"control\" in the flood",
      fmt("%.1f %% of one core", 100.0 * control_s / wall), "-", NAN);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The live view (tagstationctl watch): key press frame at the module -> its
// line at a watcher that reads, for N presses; then cloud command -> head
// frame quiet and again with three watchers that never read while the
// module floods the station with tag events (periodic reports of 200
// tags), and the processor time of the thread "control" in the flood.
void bench_watch(int n) {
  std::string tmpl = g_workbase + "/tagstation-watch-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror(tmpl.c_str());
    return;
  }
  const std::string dir = buf.data();
  const std::string sock = dir + "/control";
  Rig rig;
  if (!rig.start({"--unit-ms", "10", "--events", "back", "--tags", "200"},
                 {{"control_socket", sock}}))
    return;
  sleep_ms(1000);
  auto watcher = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (void)snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      static const char kRequest[] = "watch --json\n";
      (void)send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    }
    return fd;
  };
  // The reading watcher: the arrival time of every key line.
  const int reading = watcher();
  std::mutex keys_lock;
  std::vector<int64_t> keys;  // arrival, CLOCK_MONOTONIC us
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::string pending;
    char chunk[65536];
    while (!stop.load()) {
      pollfd p{reading, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      ssize_t got = read(reading, chunk, sizeof chunk);
      if (got <= 0)
        break;
      const int64_t now = mono_us();
      pending.append(chunk, static_cast<size_t>(got));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        if (std::string_view(pending).substr(0, nl).find("\"kind\":\"key\"") !=
            std::string_view::npos) {
          std::lock_guard<std::mutex> hold(keys_lock);
          keys.push_back(now);
        }
      }
    }
  });
  std::vector<double> shown;
  for (int i = 0; i < n; ++i) {
    const uint64_t seq0 = rig.vradio.last_seq();
    size_t before = 0;
    {
      std::lock_guard<std::mutex> hold(keys_lock);
      before = keys.size();
    }
    (void)rig.vradio.command("press 00A1B2C3");
    VradioFrame f;
    if (!rig.vradio.wait_frame(
            [](const VradioFrame &v) { return v.dir == "tx" && v.kind == "event"; }, 5s, &f,
            seq0)) {
      note("no event frame for a key press");
      continue;
    }
    int64_t arrival = -1;
    for (int wait = 0; wait < 200 && arrival < 0; ++wait) {
      {
        std::lock_guard<std::mutex> hold(keys_lock);
        if (keys.size() > before)
          arrival = keys[before];
      }
      if (arrival < 0)
        sleep_ms(10);
    }
    if (arrival >= 0)
      shown.push_back(static_cast<double>(arrival - f.t_us));
    sleep_ms(50);
  }
  row("key press frame -> line at a watcher", spread_ms(shown), "< 100 ms",
      pct(shown, 99) / 100000.0);
  stop.store(true);
  reader.join();
  (void)close(reading);
  measure_commands(rig, n, "quiet");
  // The same flood without and with watchers: what the watchers add.
  (void)rig.vradio.command("periodic 20");
  sleep_ms(500);
  uint64_t flood_seq = rig.vradio.last_seq();
  int64_t t0 = mono_us();
  measure_commands(rig, n, "event flood, no watcher");
  long events = 0;
  for (const auto &f : rig.vradio.frames(flood_seq))
    events += f.dir == "tx" && f.kind == "event" ? 1 : 0;
  row("  tag events sent by the module in the flood",
      fmt("%.0f per second",
          static_cast<double>(events) * 1e6 / static_cast<double>(mono_us() - t0)),
      "-", NAN);
  int stalled[3];
  for (int &fd : stalled)
    fd = watcher();
  const int draining = watcher();
  std::atomic<long> drained{0};
  stop.store(false);
  std::thread drain([&] {
    char chunk[65536];
    while (!stop.load()) {
      pollfd p{draining, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      ssize_t got = read(draining, chunk, sizeof chunk);
      if (got <= 0)
        break;
      drained.fetch_add(got);
    }
  });
  sleep_ms(500);
  auto threads0 = thread_ticks(rig.pid());
  t0 = mono_us();
  measure_commands(rig, n, "event flood, 3 stalled watchers and 1 reading");
  const double wall = static_cast<double>(mono_us() - t0) / 1e6;
  auto threads1 = thread_ticks(rig.pid());
  (void)rig.vradio.command("periodic off");
  const double control_s =
      static_cast<double>(threads1["control"] - threads0["control"]) / clk_tck();
  row("  CPU of thread \"control\" in the flood",
      fmt("%.1f %% of one core (the reading watcher took %.0f KiB/s)", 100.0 * control_s / wall,
          static_cast<double>(drained.load()) / 1024.0 / wall),
      "-", NAN);
  stop.store(true);
  drain.join();
  for (int fd : stalled)
    if (fd >= 0)
      (void)close(fd);
  if (draining >= 0)
    (void)close(draining);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ------------------------------------------------------------ one large message

// A file holding the start of a command envelope and then `mib` MiB of 'x':
// a message no command can be, as a misbehaving cloud might send it.
bool write_big_message(const std::string &path, long mib) {
  std::ofstream out(path, std::ios::binary);
  out << envelope("BIG", "5003", "{}").substr(0, 20);
  const std::string chunk(1 << 20, 'x');
  for (long i = 0; i < mib; i++)
    out << chunk;
  return static_cast<bool>(out.flush());
}

// VmRSS of pid once two reads a second apart agree (at most `limit` s).
long settled_rss(pid_t pid, int limit) {
  long last = status_kib(pid, "VmRSS:");
  for (int i = 0; i < limit; ++i) {
    sleep_ms(1000);
    long now = status_kib(pid, "VmRSS:");
    if (now == last)
      break;
    last = now;
  }
  return last;
}

std::string mib(long kib) {
  return fmt("%.1f MiB", kib / 1024.0);
}

// Drives bench/paho_bigmsg (the library alone) through its standard input.
class PahoAlone {
 public:
  bool start(int port, const std::string &out) {
    out_ = out;
    return child_.start({PAHO_BIGMSG_BIN, std::to_string(port), kCommandTopic, "2"}, {}, out, "",
                        true) &&
           ts_test::wait_until([&] { return lines().size() >= 1; }, 30s) && lines()[0] == "ready";
  }
  ~PahoAlone() {
    child_.close_stdin();
    if (!child_.wait_exit(5s, nullptr))
      child_.kill_now();
  }
  // Sends one request and returns its answer line ("" after 60 s).
  std::string ask(const std::string &request) {
    size_t n = lines().size();
    (void)child_.write_stdin(request + "\n");
    if (!ts_test::wait_until([&] { return lines().size() > n; }, 60s))
      return "";
    return lines()[n];
  }
  // "status" as rss, hwm (KiB) and the number of messages that arrived.
  bool status(long *rss, long *hwm, long *arrived) {
    long largest = 0;
    return sscanf(ask("status").c_str(), "status rss %ld hwm %ld arrived %ld largest %ld", rss, hwm,
                  arrived, &largest) == 4;
  }

 private:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(ts_test::read_file(out_));
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  std::string out_;
  ts_test::Child child_;
};

// What one message of `size_mib` MiB costs: the station's peak (VmHWM) and
// resident size once it has answered a normal command after it, and after
// its connection was renewed (the broker restarted); then Paho's client
// alone on the same message: after the callback freed it, after
// malloc_trim, after a reconnection of the same client and after the client
// was destroyed and made again. TAGSTATION_BENCH_WRAP puts a command before
// the station (e.g. "valgrind --tool=massif --massif-out-file=/tmp/m.out").
void bench_bigmsg(long size_mib) {
  Rig rig;
  rig.watch_commands = false;  // the bench would hold its own copies
  if (!rig.start({"--unit-ms", "10"}))
    return;
  const pid_t pid = rig.pid();
  ts_test::TempDir tmp;
  const std::string big = tmp.file("big.json");
  if (!write_big_message(big, size_mib)) {
    note("could not write " + big);
    return;
  }
  const bool wrapped = getenv("TAGSTATION_BENCH_WRAP") != nullptr;
  const auto slow = wrapped ? 600s : 60s;
  auto answered = [&](const std::string &id) {
    (void)rig.publish(envelope(id, "1002", "{}"));
    return rig.wait_reply(id, wrapped ? 60s : 10s);
  };
  bool ok0 = answered("N0");
  long rss0 = settled_rss(pid, 5), hwm0 = status_kib(pid, "VmHWM:");
  row("station, normal command before", fmt("%s, peak %s", mib(rss0).c_str(), mib(hwm0).c_str()),
      ok0 ? "answered" : "NOT answered", NAN);
  int64_t t0 = mono_us();
  (void)ts_test::cloud_publish_file(rig.broker_port(), kCommandTopic, big, 2, false, slow);
  bool dropped = ts_test::wait_until(
      [&] {
        return rig.output().find("payload is not a JSON object, dropped") != std::string::npos;
      },
      slow);
  double took = (mono_us() - t0) / 1e6;
  bool ok1 = answered("N1");
  long rss1 = settled_rss(pid, 10), hwm1 = status_kib(pid, "VmHWM:");
  row(fmt("station, after one %ld MiB message", size_mib),
      fmt("%s, peak %s (%.1f s to the drop)", mib(rss1).c_str(), mib(hwm1).c_str(), took),
      std::string(dropped ? "dropped" : "NOT dropped") + (ok1 ? ", answers" : ", does NOT answer"),
      NAN);
  note(fmt("peak - before = %.2f x the message; kept = %.2f x the message",
           (hwm1 - rss0) / 1024.0 / static_cast<double>(size_mib),
           (rss1 - rss0) / 1024.0 / static_cast<double>(size_mib)));
  // Again: a copy of 32 MiB or less now comes from the heap, which only the
  // station's trim after a large message gives back.
  (void)ts_test::cloud_publish_file(rig.broker_port(), kCommandTopic, big, 2, false, slow);
  bool again = ts_test::wait_until(
      [&] {
        return ts_test::count_occurrences(rig.output(), "payload is not a JSON object, dropped") >=
               2;
      },
      slow);
  long rss_again = settled_rss(pid, 10);
  row("station, the same message again",
      fmt("%s, peak %s", mib(rss_again).c_str(), mib(status_kib(pid, "VmHWM:")).c_str()),
      again ? "dropped" : "NOT dropped", NAN);
  const int connected = ts_test::count_occurrences(rig.output(), "mqtt_utils_connected");
  rig.stop_broker();
  bool back =
      rig.start_broker() &&
      ts_test::wait_until(
          [&] {
            return ts_test::count_occurrences(rig.output(), "mqtt_utils_connected") > connected;
          },
          slow);
  long rss2 = settled_rss(pid, 10);
  row("station, connection renewed (broker restarted)", mib(rss2),
      back ? "reconnected" : "NOT reconnected", NAN);

  PahoAlone alone;
  if (!alone.start(rig.broker_port(), tmp.file("paho_bigmsg.out"))) {
    note("paho_bigmsg did not start");
    return;
  }
  long rss = 0, hwm = 0, arrived = 0;
  (void)alone.status(&rss, &hwm, &arrived);
  row("Paho alone, connected", mib(rss), "-", NAN);
  const long base = rss;
  (void)ts_test::cloud_publish_file(rig.broker_port(), kCommandTopic, big, 2, false, slow);
  (void)ts_test::wait_until([&] { return alone.status(&rss, &hwm, &arrived) && arrived >= 1; },
                            slow);
  // Until two reads a second apart agree: what stays without a trim.
  for (long last = -1; last != rss;) {
    last = rss;
    sleep_ms(1000);
    (void)alone.status(&rss, &hwm, &arrived);
  }
  row("Paho alone, message freed in the callback",
      fmt("%s, peak %s", mib(rss).c_str(), mib(hwm).c_str()),
      arrived >= 1 ? "arrived" : "NOT arrived", NAN);
  note(fmt("peak - connected = %.2f x the message", (hwm - base) / 1024.0 / size_mib));
  // The same message again: the freed copy may now come from the heap
  // (glibc raised its mmap threshold when the first was unmapped).
  (void)ts_test::cloud_publish_file(rig.broker_port(), kCommandTopic, big, 2, false, slow);
  (void)ts_test::wait_until([&] { return alone.status(&rss, &hwm, &arrived) && arrived >= 2; },
                            slow);
  for (long last = -1; last != rss;) {
    last = rss;
    sleep_ms(1000);
    (void)alone.status(&rss, &hwm, &arrived);
  }
  row("Paho alone, the same message again", fmt("%s, peak %s", mib(rss).c_str(), mib(hwm).c_str()),
      arrived >= 2 ? "arrived" : "NOT arrived", NAN);
  for (const char *step : {"trim", "reconnect", "trim", "recreate", "trim"}) {
    std::string answer = alone.ask(step);
    (void)alone.status(&rss, &hwm, &arrived);
    row(fmt("Paho alone, then %s", step), mib(rss), answer, NAN);
  }
}
}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--workbase") {
    g_workbase = argv[i + 1];
    i += 2;
  }
  std::string what = i < argc ? argv[i] : "all";
  int n = i + 1 < argc ? static_cast<int>(std::strtol(argv[i + 1], nullptr, 10)) : 0;
  char why[512] = {};
  if (ping_available(why, sizeof why) != 1) {
    fprintf(stderr, "the station's reachability probe cannot work here: %s\n", why);
    return 2;
  }
  if (what == "cmd" || what == "all")
    bench_cmd(n > 0 ? n : 100);
  if (what == "cycle" || what == "all")
    bench_cycle(n > 0 ? n : 200);
  if (what == "event" || what == "all")
    bench_event(n > 0 ? n : 100);
  if (what == "event-buffered" || what == "all")
    bench_event(n > 0 ? n : 100, 100000);
  if (what == "outage" || what == "all")
    bench_outage(n > 0 ? n : 200);
  if (what == "intake" || what == "all")
    bench_intake(n > 0 ? n : 60);
  if (what == "search" || what == "all")
    bench_search();
  if (what == "footprint" || what == "all")
    bench_footprint(n > 0 ? n : 120);
  if (what == "control" || what == "all")
    bench_control(n > 0 ? n : 50);
  if (what == "watch" || what == "all")
    bench_watch(n > 0 ? n : 50);
  if (what == "lograte")  // not in all: sizing of log_max_mb
    bench_lograte(n > 0 ? n : 500);
  if (what == "pause")  // not in all: about 30 s per 20
    bench_pause(n > 0 ? n : 20);
  if (what == "bigmsg")
    bench_bigmsg(n > 0 ? n : 250);
  if (what == "failover")  // not in all: kills over a list of two brokers
    bench_failover(n > 0 ? n : 6);
  // burst-<qos>-<buffer>[-unpaced][-stalled]: not part of "all" (10 000 reports at line
  // rate take about 30 s); scripts/bench.sh passes it on, e.g. burst-2-100000.
  if (what.rfind("burst-", 0) == 0) {
    int qos = 2, buffer = 0;
    char pace[16] = "";
    (void)sscanf(what.c_str(), "burst-%d-%d-%15s", &qos, &buffer, pace);
    bench_burst(n > 0 ? n : 10000, qos, buffer, strstr(pace, "unpaced") == nullptr,
                strstr(pace, "stalled") != nullptr);
  }
  return 0;
}
