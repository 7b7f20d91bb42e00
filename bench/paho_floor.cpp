// The least a program built on Paho's asynchronous client can cost on the
// measured paths: the station's wire behaviour for a "3015" light-on (reply,
// head frame, payload on the ready word, gate opened by the closing word) and
// a light-off reported at QoS 2, with nothing else: no log, no tag table, no
// pollers, no checks. It reads the same settings file as the station
// (TAGSTATION_CONFIG: mqtt_host, mqtt_port, product_id, uart_send,
// uart_recv_back, workdir with savedDevSn), so the side-by-side comparator
// can run it in the station's place:
//
//   side_by_side.py --station build/bench/paho_floor --events 200 --load 30
//
// Of the station it uses only pure helpers (the frame CRC, byte order).
// What it measures is a floor, not a product: the ratios it gets against the
// script bridge are the best the station could reach with this library on
// this machine.
#include <MQTTAsync.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "link/serial_frames.h"

namespace {

// Defaults that hold when the settings file or a key in it is absent. main fills these through
// read_settings before it creates the client or a thread, and they are only read from then on, so
// they need no lock.
std::string g_host = "127.0.0.1", g_product = "10045", g_send_path, g_back_path, g_sn = "SN0001";
int g_port = 1883;
int g_send = -1, g_back = -1;
MQTTAsync g_client = nullptr;

// Lets one light-on through at a time: on_message closes the gate when it takes a command, and
// ack_loop opens it at the closing word. It starts open so that the first command does not wait.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = true;

// The payload prepared by on_message for ack_loop to send; a length of 0 means nothing is pending.
// At most 8 + 4 * 5 + 2 = 30 of the 64 bytes are used.
std::mutex g_payload_lock;
unsigned char g_payload[64];
int g_payload_len = 0;

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  // A text of blanks only gives npos, for which substr would throw, hence the separate empty
  // result.
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Splits each line at its first '=', so a value may itself hold one. Lines without '=' and unknown
// keys are passed over, and the last of several equal keys wins.
void read_settings() {
  const char *path = getenv("TAGSTATION_CONFIG");
  FILE *f = path != nullptr ? fopen(path, "r") : nullptr;
  std::string workdir = ".";
  char line[512];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    size_t eq = l.find('=');
    if (eq == std::string::npos)
      continue;
    std::string k = trim(l.substr(0, eq)), v = trim(l.substr(eq + 1));
    if (k == "mqtt_host")
      g_host = v;
    else if (k == "mqtt_port")
      g_port = atoi(v.c_str());
    else if (k == "product_id")
      g_product = v;
    else if (k == "uart_send")
      g_send_path = v;
    else if (k == "uart_recv_back")
      g_back_path = v;
    else if (k == "workdir")
      workdir = v;
  }
  if (f != nullptr)
    fclose(f);
  // Opened after the loop because workdir may stand on any line of the settings. Without the file
  // the default serial stays.
  FILE *s = fopen((workdir + "/savedDevSn").c_str(), "r");
  if (s != nullptr && fgets(line, sizeof line, s) != nullptr)
    g_sn = trim(line);
  if (s != nullptr)
    fclose(s);
}

int open_line(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0)
    return -1;
  termios t{};
  // Starts from the attributes the line already has, so its speed stays as it was set; cfmakeraw
  // then stops the terminal layer from translating or echoing frame bytes.
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  // A read blocks until at least one byte is there, with no timeout, so read_frame must gather a
  // frame from pieces.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Exactly n bytes that start with the six-byte preamble.
void read_frame(int fd, unsigned char *buf, int n) {
  int got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
    if (r <= 0) {
      // An error or end of file is retried after 100 ms, so the function returns only with a whole
      // frame.
      usleep(100000);
      continue;
    }
    got += static_cast<int>(r);
    int skip = 0;
    // Drops leading bytes until the preamble is in front. Fewer than six remaining bytes are kept,
    // as they may be the start of one. For example, "ab$$$$$$" gives skip 2, six bytes stay, and
    // the loop reads on until n are there.
    while (got - skip >= 6 && memcmp(buf + skip, "$$$$$$", 6) != 0)
      ++skip;
    if (skip > 0) {
      memmove(buf, buf + skip, static_cast<size_t>(got - skip));
      got -= skip;
    }
  }
}

// Stores v big-endian in the n bytes at p (frame fields).
void put_be(unsigned char *p, uint32_t v, int n) {
  // Fills from the last byte back: 0x1234 with n = 2 puts 0x34 in p[1], then 0x12 in p[0]. Higher
  // bytes that do not fit are dropped.
  for (int i = n - 1; i >= 0; --i, v >>= 8)
    p[i] = static_cast<unsigned char>(v);
}

// Sends at QoS 2, not retained. No completion callbacks are set, so the caller does not wait for
// the handshake.
void publish(const char *topic, const char *text) {
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  (void)MQTTAsync_send(g_client, topic, static_cast<int>(strlen(text)), text, 2, 0, &opts);
}

// Turns off Nagle's delay on the broker connection, so that small packets leave at once. The
// socket is found by trying descriptors 3 to 255 for a TCP stream whose IPv4 peer has the broker's
// port.
void set_nodelay() {
  for (int fd = 3; fd < 256; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // SO_TYPE fails on descriptors that are not sockets, which passes over the serial lines and
    // plain files.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
      continue;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != g_port)
      continue;
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// A missing key and a JSON null both give dflt. Numbers and objects come back as their JSON text,
// so 3 and "3" read alike. The text belongs to the JSON value and must be used before its tree is
// released.
const char *str_of(json_object *o, const char *key, const char *dflt) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || v == nullptr)
    return dflt;
  return json_object_get_string(v);
}

int on_message(void *, char *topic, int, MQTTAsync_message *m) {
  // The payload carries a length and need not end in a zero byte, so it is copied into a string
  // before parsing.
  json_object *env = json_tokener_parse(
      std::string(static_cast<char *>(m->payload), static_cast<size_t>(m->payloadlen)).c_str());
  json_object *body = env != nullptr ? json_tokener_parse(str_of(env, "msg", "")) : nullptr;
  json_object *data = nullptr;
  if (body != nullptr && json_object_object_get_ex(body, "data", &data) &&
      strcmp(str_of(body, "msgType", ""), "3015") == 0) {
    json_object *lights = nullptr;
    if (json_object_object_get_ex(data, "lights", &lights) &&
        json_object_array_length(lights) > 0) {
      {
        // Holds Paho's callback until the previous exchange has closed, then takes the gate for
        // this one. Waiting releases the lock, which ack_loop needs to open the gate.
        std::unique_lock<std::mutex> g(g_gate_lock);
        g_gate_cv.wait(g, [] { return g_gate_open; });
        g_gate_open = false;
      }
      char reply[512], rtopic[128];
      snprintf(reply, sizeof reply,
               "{\"deviceId\": \"%s\", \"messageId\": \"%s\", \"msg\": \"ok\", \"success\": true, "
               "\"productId\": \"%s\"}",
               g_sn.c_str(), str_of(env, "messageId", ""), g_product.c_str());
      snprintf(rtopic, sizeof rtopic, "iot/%s/adviceDevice/reply", g_product.c_str());
      publish(rtopic, reply);
      int n = static_cast<int>(json_object_array_length(lights));
      static constexpr unsigned char kColour[9] = {0, 4, 6, 1, 2, 3, 7, 5, 0};
      int c = atoi(str_of(data, "color", "0"));
      // Packs flash into bits 6-7, sound into bits 4-5 and the mapped colour below them. Flash 1,
      // sound 2, color 3 gives 64 + 32 + 1 = 0x61. A color outside 0 to 8 maps to 0, which also
      // keeps the table index in range.
      int colour = ((atoi(str_of(data, "flash", "0")) & 3) << 6) |
                   ((atoi(str_of(data, "sound", "0")) & 3) << 4) |
                   (c >= 0 && c <= 8 ? kColour[c] : 0);
      int fi = atoi(str_of(data, "flashInterval", "0")),
          du = atoi(str_of(data, "lightDuration", "0"));
      {
        // The lock keeps ack_loop from sending a half-built payload.
        std::lock_guard<std::mutex> g(g_payload_lock);
        unsigned char *p = g_payload;
        int k = n < 5 ? n : 5;
        p[0] = p[1] = 0;
        // For up to five lights this counts the bytes after this one, CRC included: two lights
        // give 15, in a payload of 18.
        p[2] = static_cast<unsigned char>(4 * n + 7);
        p[3] = static_cast<unsigned char>(colour);
        put_be(p + 4, static_cast<uint32_t>(fi), 2);
        put_be(p + 6, static_cast<uint32_t>(du), 2);
        for (int i = 0; i < k; ++i) {
          std::string sn =
              str_of(json_object_array_get_idx(lights, static_cast<size_t>(i)), "sn", "0");
          // The first eight characters are read as hexadecimal, so "0A1B2C3D" goes out as the
          // bytes 0A 1B 2C 3D.
          auto v = static_cast<uint32_t>(strtoul(sn.substr(0, 8).c_str(), nullptr, 16));
          put_be(p + 8 + 4 * i, v, 4);
        }
        int len = 8 + 4 * k;
        // The CRC covers everything before it, so it must come after all other fields are set.
        put_be(p + len, static_cast<uint32_t>(frame_crc16(reinterpret_cast<const char *>(p), len)),
               2);
        g_payload_len = len + 2;
      }
      // Written only once the payload is stored, since the ready word may follow at once. Byte 6
      // is the payload length for up to five lights (two give 18, equal to g_payload_len),
      // otherwise 0; the last two bytes are the light count, high byte first.
      unsigned char head[11] = {'#',
                                '#',
                                5,
                                'A',
                                0,
                                0,
                                static_cast<unsigned char>(n <= 5 ? 10 + 4 * n : 0),
                                0,
                                3,
                                static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n)};
      (void)!write(g_send, head, sizeof head);
    }
  }
  // data and lights are borrowed from body and go with it, so this follows their last use.
  if (body != nullptr)
    json_object_put(body);
  if (env != nullptr)
    json_object_put(env);
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  // Tells Paho the message is dealt with; having returned 1, the callback must itself have freed
  // the message and topic.
  return 1;
}

void on_connected(void *, MQTTAsync_successData *) {
  // Done first so that the subscription and the report below already go out without delay.
  set_nodelay();
  char topic[160];
  snprintf(topic, sizeof topic, "iot/%s/%s/message/adviceDevice", g_product.c_str(), g_sn.c_str());
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  (void)MQTTAsync_subscribe(g_client, topic, 2, &opts);
  char report[256], rtopic[128];
  snprintf(
      report, sizeof report,
      "{\"deviceId\": \"%s\", \"messageId\": \"1\", \"productId\": \"%s\", \"msg\": {\"data\": "
      "{\"status\": \"1\"}, \"msgType\": \"9008\"}}",
      g_sn.c_str(), g_product.c_str());
  snprintf(rtopic, sizeof rtopic, "iot/%s/message/report", g_product.c_str());
  publish(rtopic, report);
}

// Reads eight-byte words, the preamble and a doubled character, from the same line on_message
// writes head frames to. "##" asks for the payload; a doubled F, O, T or R ends the exchange.
void *ack_loop(void *) {
  for (;;) {
    unsigned char w[8];
    read_frame(g_send, w, 8);
    if (w[6] == '#' && w[7] == '#') {
      std::lock_guard<std::mutex> g(g_payload_lock);
      if (g_payload_len > 0)
        (void)!write(g_send, g_payload, static_cast<size_t>(g_payload_len));
      // Cleared under the lock, so a repeated ready word does not send the same payload twice.
      g_payload_len = 0;
    } else if (w[6] == w[7] && strchr("FOTR", w[6]) != nullptr) {
      std::lock_guard<std::mutex> g(g_gate_lock);
      g_gate_open = true;
      g_gate_cv.notify_all();
    }
  }
}

// Turns each 32-byte frame with 0x82 at byte 16 into one report and skips the others. The message
// id rises by one per report, so ids do not repeat within a run.
void *event_loop(void *) {
  char topic[128];
  snprintf(topic, sizeof topic, "iot/%s/message/report", g_product.c_str());
  uint64_t id = 1000000000000000000ULL;
  for (;;) {
    unsigned char f[32];
    read_frame(g_back, f, 32);
    if (f[16] != 0x82)
      continue;
    uint32_t serial = be32(f + 10);
    unsigned battery = be16(f + 18);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char report[384];
    // The timestamp is in milliseconds: 1700000000 s and 250000000 ns give 1700000000250. The
    // serial is padded to eight hex digits, 0x1A2B becoming 00001A2B.
    snprintf(
        report, sizeof report,
        "{\"deviceId\": \"%s\", \"messageId\": \"%llu\", \"productId\": \"%s\", \"timestamp\": "
        "\"%lld\", \"msg\": {\"data\": {\"scene\": \"2\", \"lights\": [{\"sn\": \"%08X\", "
        "\"battery\": \"%u\"}]}, \"msgType\": \"9007\"}}",
        g_sn.c_str(), static_cast<unsigned long long>(++id), g_product.c_str(),
        static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, serial, battery);
    publish(topic, report);
  }
}

}  // namespace

int main() {
  read_settings();
  // Both lines are opened before the client connects, because on_message writes to g_send as soon
  // as a command arrives.
  g_send = open_line(g_send_path);
  g_back = open_line(g_back_path);
  if (g_send < 0 || g_back < 0) {
    fprintf(stderr, "paho_floor: cannot open the lines\n");
    return 1;
  }
  std::string uri = "tcp://" + g_host + ":" + std::to_string(g_port);
  if (MQTTAsync_create(&g_client, uri.c_str(), g_sn.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                       nullptr) != MQTTASYNC_SUCCESS)
    return 1;
  (void)MQTTAsync_setCallbacks(g_client, nullptr, nullptr, on_message, nullptr);
  MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
  conn.keepAliveInterval = 60;
  conn.cleansession = 1;
  conn.automaticReconnect = 1;
  conn.onSuccess = on_connected;
  // Success here means only that the attempt was started; on_connected runs once the broker has
  // accepted it.
  if (MQTTAsync_connect(g_client, &conn) != MQTTASYNC_SUCCESS)
    return 1;
  pthread_t a, e;
  pthread_create(&a, nullptr, ack_loop, nullptr);
  pthread_create(&e, nullptr, event_loop, nullptr);
  // event_loop does not return, so this join keeps the process running.
  pthread_join(e, nullptr);
  return 0;
}
