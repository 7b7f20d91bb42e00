// What one large message costs Paho's asynchronous client with nothing else
// around it: one client (the station's options: clean session, automatic
// reconnect, no persistence), subscribed to one topic, whose arrival
// callback frees the message at once. It answers lines on standard input,
// one answer line each on standard output:
//
//   paho_bigmsg PORT TOPIC QOS
//     status     -> "status rss <kB> hwm <kB> arrived <n> largest <bytes>"
//     trim       -> malloc_trim(0), then "trimmed"
//     reconnect  -> disconnect and connect the same client, subscribe again
//     recreate   -> destroy the client, create a new one, connect, subscribe
//
// e2e_bench bigmsg runs it beside the station against the same broker, so
// the station's figures can be set against the library's own floor.
#include <MQTTAsync.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::string g_uri, g_topic;
int g_qos = 2;
MQTTAsync g_client = nullptr;
std::atomic<long> g_arrived{0};
std::atomic<long> g_largest{0};

std::mutex g_lock;
std::condition_variable g_cv;
int g_step = 0;  // 1: connected, 2: subscribed, -1: failed

void set_step(int s) {
  std::lock_guard<std::mutex> l(g_lock);
  g_step = s;
  g_cv.notify_all();
}

bool wait_step(int s) {
  std::unique_lock<std::mutex> l(g_lock);
  return g_cv.wait_for(l, std::chrono::seconds(30), [&] { return g_step == s || g_step < 0; }) &&
         g_step == s;
}

long status_kib(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr)
    return -1;
  char line[256];
  long v = -1;
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, key, n) == 0)
      v = strtol(line + n, nullptr, 10);
  }
  (void)fclose(f);
  return v;
}

int on_message(void *, char *topic, int, MQTTAsync_message *m) {
  g_arrived.fetch_add(1);
  if (m->payloadlen > g_largest.load())
    g_largest.store(m->payloadlen);
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

void on_lost(void *, char *) {}

void on_subscribed(void *, MQTTAsync_successData *) {
  set_step(2);
}

void on_failed(void *, MQTTAsync_failureData *) {
  set_step(-1);
}

void on_connected(void *, MQTTAsync_successData *) {
  MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
  o.onSuccess = on_subscribed;
  o.onFailure = on_failed;
  set_step(1);
  if (MQTTAsync_subscribe(g_client, g_topic.c_str(), g_qos, &o) != MQTTASYNC_SUCCESS)
    set_step(-1);
}

bool create() {
  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
  if (MQTTAsync_createWithOptions(&g_client, g_uri.c_str(), "bench-bigmsg",
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co) != MQTTASYNC_SUCCESS)
    return false;
  return MQTTAsync_setCallbacks(g_client, nullptr, on_lost, on_message, nullptr) ==
         MQTTASYNC_SUCCESS;
}

bool connect() {
  MQTTAsync_connectOptions c = MQTTAsync_connectOptions_initializer;
  c.keepAliveInterval = 60;
  c.cleansession = 1;
  c.automaticReconnect = 1;
  c.onSuccess = on_connected;
  c.onFailure = on_failed;
  set_step(0);
  return MQTTAsync_connect(g_client, &c) == MQTTASYNC_SUCCESS && wait_step(2);
}

bool disconnect() {
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 1000;
  d.onSuccess = [](void *, MQTTAsync_successData *) { set_step(3); };
  d.onFailure = [](void *, MQTTAsync_failureData *) { set_step(3); };
  set_step(0);
  return MQTTAsync_disconnect(g_client, &d) == MQTTASYNC_SUCCESS && wait_step(3);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: paho_bigmsg PORT TOPIC QOS\n");
    return 2;
  }
  g_uri = std::string("tcp://127.0.0.1:") + argv[1];
  g_topic = argv[2];
  g_qos = atoi(argv[3]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!create() || !connect()) {
    printf("failed to connect\n");
    return 1;
  }
  printf("ready\n");
  char line[64];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    std::string cmd(line, strcspn(line, "\r\n"));
    bool ok = true;
    if (cmd == "status") {
      printf("status rss %ld hwm %ld arrived %ld largest %ld\n", status_kib("VmRSS:"),
             status_kib("VmHWM:"), g_arrived.load(), g_largest.load());
      continue;
    }
    if (cmd == "trim") {
      (void)malloc_trim(0);
    } else if (cmd == "reconnect") {
      ok = disconnect() && connect();
    } else if (cmd == "recreate") {
      ok = disconnect();
      MQTTAsync_destroy(&g_client);
      ok = ok && create() && connect();
    } else {
      ok = false;
    }
    printf("%s %s\n", cmd.c_str(), ok ? "done" : "failed");
  }
  if (g_client != nullptr) {
    (void)disconnect();
    MQTTAsync_destroy(&g_client);
  }
  return 0;
}
