// tagstation-web: the technician's page of the station.
//
//   tagstation-web [-c SETTINGS]     serve the page (default settings file
//                                    /etc/tagstation/web.conf; a missing
//                                    file at the default path means defaults)
//   tagstation-web --hash-password   read a password on standard input and
//                                    print its password_hash line
//   tagstation-web --check [-c SETTINGS]
//                                    check the settings and exit
//
// It reads the station only through its control socket (status --json,
// tags --json, watch --json: all read-only requests), so nothing the page
// does reaches the module or the cloud. Served, for GET and HEAD only:
//   /             the page          /app.js, /app.css   its script and style
//   /api/status   the station's status JSON
//   /api/tags     {"tags":[...],"seen":{SN:{version,line}},"low_battery":N}
//   /api/history  events per minute of the last hour (web_feed.h)
//   /api/events   the live events as server-sent events
// Every request is bounded: the header block fits kRequestMemory bytes, a
// connection idle or slow for request_timeout_s is closed, at most
// kConnections connections (kConnectionsPerIp from one address), at most
// max_viewers live streams (one more gets a page saying so). With
// password_hash set every request needs it (HTTP basic authentication);
// another address than loopback needs TLS and the password.
#include <arpa/inet.h>
#include <json-c/json.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "web/web_assets.h"
#include "web/web_auth.h"
#include "web/web_feed.h"
#include "web/web_settings.h"

namespace {

constexpr const char kDefaultSettings[] = "/etc/tagstation/web.conf";
constexpr size_t kRequestMemory = 16 * 1024;  // header block and its parsing
constexpr unsigned kConnections = 16;
constexpr unsigned kConnectionsPerIp = 8;
constexpr size_t kEventChunk = 16 * 1024;
constexpr int kViewerSocketBytes = 16 * 1024;  // SO_SNDBUF of a live stream
constexpr int kViewerStepMs = 250;             // a live stream's look at its viewer
constexpr int kRecentEvents = 50;              // a new viewer starts with these
constexpr size_t kPasswordMax = 256;

web_settings g_settings;
std::atomic<int> g_viewers{0};
std::atomic<bool> g_stopping{false};

// The digest of the last password that passed, so that a page's requests
// do not each cost a key derivation; one derivation at a time, so a flood
// of wrong passwords costs at most one core.
std::mutex g_auth_mu;
unsigned char g_auth_ok[32];
bool g_auth_ok_set = false;

void web_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void web_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  (void)fputs("tagstation-web: ", stderr);
  (void)vfprintf(stderr, fmt, ap);
  (void)fputc('\n', stderr);
  va_end(ap);
}

void add_common_headers(MHD_Response *r, const char *type) {
  (void)MHD_add_response_header(r, "Content-Type", type);
  (void)MHD_add_response_header(r, "Cache-Control", "no-store");
  (void)MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  (void)MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  (void)MHD_add_response_header(r, "X-Frame-Options", "DENY");
  (void)MHD_add_response_header(
      r, "Content-Security-Policy",
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

// Queues one whole answer: `size` bytes at `body`, copied unless `mode`
// says they live as long as the program (the built-in page).
MHD_Result queue_answer(MHD_Connection *c, unsigned status, const char *type, const char *body,
                        size_t size, MHD_ResponseMemoryMode mode) {
  MHD_Response *r = MHD_create_response_from_buffer(size, const_cast<char *>(body), mode);
  if (r == nullptr)
    return MHD_NO;
  add_common_headers(r, type);
  MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result reply(MHD_Connection *c, unsigned status, const char *type, const std::string &body) {
  return queue_answer(c, status, type, body.data(), body.size(), MHD_RESPMEM_MUST_COPY);
}

MHD_Result reply_static(MHD_Connection *c, const char *type, const char *body) {
  return queue_answer(c, MHD_HTTP_OK, type, body, strlen(body), MHD_RESPMEM_PERSISTENT);
}

std::string json_error(const std::string &why) {
  json_object *o = json_object_new_object();
  (void)json_object_object_add(o, "error", json_object_new_string(why.c_str()));
  std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  (void)json_object_put(o);
  return out + "\n";
}

// True when the request carries the password (or none is set).
bool authorised(MHD_Connection *c) {
  if (g_settings.password_hash[0] == '\0')
    return true;
  char *pass = nullptr;
  char *user = MHD_basic_auth_get_username_password(c, &pass);
  bool ok = false;
  if (pass != nullptr) {
    const size_t len = strnlen(pass, kPasswordMax + 1);
    if (len <= kPasswordMax) {
      unsigned char digest[32];
      unsigned int n = 0;
      (void)EVP_Digest(pass, len, digest, &n, EVP_sha256(), nullptr);
      std::lock_guard<std::mutex> lock(g_auth_mu);
      if (g_auth_ok_set && CRYPTO_memcmp(digest, g_auth_ok, sizeof digest) == 0) {
        ok = true;
      } else if (web_auth_verify(g_settings.password_hash, pass, len)) {
        memcpy(g_auth_ok, digest, sizeof digest);
        g_auth_ok_set = true;
        ok = true;
      }
      OPENSSL_cleanse(digest, sizeof digest);
    }
    OPENSSL_cleanse(pass, strlen(pass));
    MHD_free(pass);
  }
  if (user != nullptr)
    MHD_free(user);
  return ok;
}

MHD_Result ask_unauthorised(MHD_Connection *c) {
  static const char kBody[] = "<!doctype html><title>tagstation</title><p>Password needed.</p>\n";
  MHD_Response *r = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char *>(kBody),
                                                    MHD_RESPMEM_PERSISTENT);
  if (r == nullptr)
    return MHD_NO;
  add_common_headers(r, "text/html; charset=utf-8");
  MHD_Result ret = MHD_queue_basic_auth_fail_response(c, "tagstation", r);
  MHD_destroy_response(r);
  return ret;
}

// /api/tags: the station's table with what the events told of each tag.
MHD_Result serve_tags(MHD_Connection *c) {
  std::string answer;
  if (web_feed_ask(g_settings.control_socket, "tags --json", answer) != 0)
    return reply(c, MHD_HTTP_BAD_GATEWAY, "application/json", json_error(answer));
  json_object *o = json_tokener_parse(answer.c_str());
  if (o == nullptr || !json_object_is_type(o, json_type_object)) {
    if (o != nullptr)
      (void)json_object_put(o);
    return reply(c, MHD_HTTP_BAD_GATEWAY, "application/json",
                 json_error("the station's answer is not JSON"));
  }
  std::string seen;
  web_feed_tags_json(seen);
  (void)json_object_object_add(o, "seen", json_tokener_parse(seen.c_str()));
  (void)json_object_object_add(o, "low_battery", json_object_new_int(g_settings.low_battery));
  std::string body = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  (void)json_object_put(o);
  return reply(c, MHD_HTTP_OK, "application/json", body + "\n");
}

// One live viewer's stream.
struct viewer {
  int fd = -1;  // its connection, to see it go away
  uint64_t pos = 0;
  std::string pending;
  size_t sent = 0;
  bool hello = true;
};

// True when the viewer's side of the connection closed or failed.
bool viewer_gone(int fd) {
  if (fd < 0)
    return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ssize_t events_read(void *cls, uint64_t, char *buf, size_t max) {
  auto *v = static_cast<viewer *>(cls);
  if (v->sent >= v->pending.size()) {
    v->pending.clear();
    v->sent = 0;
    if (g_stopping.load())
      return MHD_CONTENT_READER_END_OF_STREAM;
    if (v->hello) {
      v->hello = false;
      v->pending = "retry: 2000\n\n";
    }
    // Half the connection time-out at most, so a reading viewer's stream
    // is never idle long enough to be closed.
    const int wait_ms =
        g_settings.request_timeout_s * 500 < 5000 ? g_settings.request_timeout_s * 500 : 5000;
    // Waited in short steps, so that a viewer that went away (its tab
    // closed) gives its place back within one step, not at the next write.
    int waited = 0;
    while (web_feed_take(&v->pos, v->pending.empty() ? kViewerStepMs : 0, kEventChunk,
                         v->pending) == 0 &&
           v->pending.empty()) {
      if (g_stopping.load() || viewer_gone(v->fd))
        return MHD_CONTENT_READER_END_WITH_ERROR;
      waited += kViewerStepMs;
      if (waited >= wait_ms) {
        v->pending = ": still here\n\n";
        break;
      }
    }
  }
  const size_t n = v->pending.size() - v->sent < max ? v->pending.size() - v->sent : max;
  memcpy(buf, v->pending.data() + v->sent, n);
  v->sent += n;
  return static_cast<ssize_t>(n);
}

void events_free(void *cls) {
  delete static_cast<viewer *>(cls);
  --g_viewers;
}

MHD_Result serve_events(MHD_Connection *c) {
  int now = g_viewers.load();
  do {
    if (now >= g_settings.max_viewers) {
      MHD_Response *r = MHD_create_response_from_buffer(
          strlen(kWebBusyHtml), const_cast<char *>(kWebBusyHtml), MHD_RESPMEM_PERSISTENT);
      if (r == nullptr)
        return MHD_NO;
      add_common_headers(r, "text/html; charset=utf-8");
      (void)MHD_add_response_header(r, "Retry-After", "30");
      MHD_Result ret = MHD_queue_response(c, MHD_HTTP_SERVICE_UNAVAILABLE, r);
      MHD_destroy_response(r);
      return ret;
    }
  } while (!g_viewers.compare_exchange_weak(now, now + 1));
  // A small send buffer: a viewer that does not read holds at most this
  // much of the kernel's memory and soon falls behind in the feed's ring.
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (ci != nullptr) {
    const int sndbuf = kViewerSocketBytes;
    (void)setsockopt(ci->connect_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  }
  auto *v = new viewer;
  v->fd = ci != nullptr ? ci->connect_fd : -1;
  const uint64_t next = web_feed_next();
  v->pos = next > kRecentEvents ? next - kRecentEvents : 0;
  MHD_Response *r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kEventChunk, events_read, v, events_free);
  if (r == nullptr) {
    events_free(v);
    return MHD_NO;
  }
  add_common_headers(r, "text/event-stream");
  MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result on_request(void *, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *, size_t *upload_size, void **) {
  // Only GET and HEAD, without a body: anything else is answered at once,
  // before any body is read.
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (r == nullptr)
      return MHD_NO;
    add_common_headers(r, "text/plain; charset=utf-8");
    (void)MHD_add_response_header(r, "Allow", "GET, HEAD");
    MHD_Result ret = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
    MHD_destroy_response(r);
    return ret;
  }
  const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
  if (*upload_size != 0 || MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding") ||
      (length != nullptr && strcmp(length, "0") != 0)) {
    *upload_size = 0;
    return reply(c, MHD_HTTP_CONTENT_TOO_LARGE, "text/plain; charset=utf-8",
                 "this page takes no request body\n");
  }
  if (!authorised(c))
    return ask_unauthorised(c);
  if (strcmp(url, "/") == 0)
    return reply_static(c, "text/html; charset=utf-8", kWebPageHtml);
  if (strcmp(url, "/app.js") == 0)
    return reply_static(c, "text/javascript; charset=utf-8", kWebPageJs);
  if (strcmp(url, "/app.css") == 0)
    return reply_static(c, "text/css; charset=utf-8", kWebPageCss);
  if (strcmp(url, "/api/status") == 0) {
    std::string answer;
    if (web_feed_ask(g_settings.control_socket, "status --json", answer) != 0)
      return reply(c, MHD_HTTP_BAD_GATEWAY, "application/json", json_error(answer));
    return reply(c, MHD_HTTP_OK, "application/json", answer);
  }
  if (strcmp(url, "/api/tags") == 0)
    return serve_tags(c);
  if (strcmp(url, "/api/history") == 0) {
    std::string body;
    web_feed_history_json(body);
    return reply(c, MHD_HTTP_OK, "application/json", body);
  }
  if (strcmp(url, "/api/events") == 0)
    return serve_events(c);
  return reply(c, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "not found\n");
}

// URLs are compared as they came: none of ours has an escape, so nothing is
// unescaped (an escaped NUL, dot or slash never turns into a known path).
size_t keep_escapes(void *, MHD_Connection *, char *s) {
  return strlen(s);
}

// MHD's own messages (a refused request, a TLS failure) name no password.
void mhd_log(void *, const char *fmt, va_list ap) {
  char line[512];
  (void)vsnprintf(line, sizeof line, fmt, ap);
  size_t n = strlen(line);
  while (n > 0 && line[n - 1] == '\n')
    line[--n] = '\0';
  web_log("http: %s", line);
}

bool read_file(const char *path, std::string &out) {
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 1024 * 1024)
    out.append(buf, n);
  (void)fclose(f);
  return true;
}

int hash_password() {
  termios old{};
  const bool tty = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    (void)fputs("password: ", stderr);
  }
  char pass[kPasswordMax + 2] = {};
  const bool got = fgets(pass, sizeof pass, stdin) != nullptr;
  if (tty) {
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    (void)fputc('\n', stderr);
  }
  size_t len = got ? strlen(pass) : 0;
  if (len > 0 && pass[len - 1] == '\n')
    pass[--len] = '\0';
  if (len > 0 && pass[len - 1] == '\r')
    pass[--len] = '\0';
  if (len == 0 || len > kPasswordMax) {
    OPENSSL_cleanse(pass, sizeof pass);
    (void)fprintf(stderr, "tagstation-web: the password must be 1 to %zu bytes\n", kPasswordMax);
    return 2;
  }
  char line[kWebHashMax];
  const int rc = web_auth_hash(pass, len, line, sizeof line);
  OPENSSL_cleanse(pass, sizeof pass);
  if (rc != 0) {
    (void)fputs("tagstation-web: could not make the hash\n", stderr);
    return 1;
  }
  (void)printf("password_hash = %s\n", line);
  return 0;
}

int usage() {
  (void)fputs(
      "usage: tagstation-web [-c SETTINGS]\n"
      "       tagstation-web --check [-c SETTINGS]\n"
      "       tagstation-web --hash-password   (reads the password on standard input)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const char *settings_path = nullptr;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--hash-password") == 0 && argc == 2)
      return hash_password();
    if (strcmp(argv[i], "--check") == 0)
      check = true;
    else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc)
      settings_path = argv[++i];
    else
      return usage();
  }
  char err[512] = {};
  if (settings_path == nullptr && access(kDefaultSettings, F_OK) != 0) {
    g_settings = web_settings{};  // no settings file: the defaults
  } else if (web_settings_load(settings_path != nullptr ? settings_path : kDefaultSettings,
                               &g_settings, err, sizeof err) != 0) {
    web_log("%s", err);
    return 2;
  }
  if (web_settings_check(g_settings, err, sizeof err) != 0) {
    web_log("%s", err);
    return 2;
  }
  std::string cert, key;
  const bool tls = g_settings.tls_cert[0] != '\0';
  if (tls && (!read_file(g_settings.tls_cert, cert) || !read_file(g_settings.tls_key, key))) {
    web_log("cannot read tls_cert %s or tls_key %s", g_settings.tls_cert, g_settings.tls_key);
    return 2;
  }
  if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    web_log("this libmicrohttpd has no TLS");
    return 2;
  }
  if (check)
    return 0;

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  const bool v6 = strchr(g_settings.listen_address, ':') != nullptr;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(g_settings.listen_port));
    (void)inet_pton(AF_INET6, g_settings.listen_address, &a->sin6_addr);
    addr_len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(g_settings.listen_port));
    (void)inet_pton(AF_INET, g_settings.listen_address, &a->sin_addr);
    addr_len = sizeof *a;
  }
  (void)addr_len;

  // SIGTERM and SIGINT are taken by sigwait below; every thread started
  // after this inherits the mask.
  sigset_t stop_signals;
  (void)sigemptyset(&stop_signals);
  (void)sigaddset(&stop_signals, SIGTERM);
  (void)sigaddset(&stop_signals, SIGINT);
  (void)pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  if (web_feed_start(g_settings.control_socket) != 0) {
    web_log("cannot start the feed thread");
    return 1;
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                   MHD_USE_ERROR_LOG | (v6 ? MHD_USE_IPv6 : 0) | (tls ? MHD_USE_TLS : 0);
  MHD_Daemon *d = nullptr;
  if (tls) {
    d = MHD_start_daemon(
        flags, static_cast<uint16_t>(g_settings.listen_port), nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, mhd_log, nullptr, MHD_OPTION_SOCK_ADDR, &addr,
        MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kConnectionsPerIp, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(g_settings.request_timeout_s), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kRequestMemory, MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
        cert.c_str(), MHD_OPTION_END);
  } else {
    d = MHD_start_daemon(flags, static_cast<uint16_t>(g_settings.listen_port), nullptr, nullptr,
                         on_request, nullptr, MHD_OPTION_EXTERNAL_LOGGER, mhd_log, nullptr,
                         MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes,
                         nullptr, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_CONNECTION_LIMIT,
                         kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerIp,
                         MHD_OPTION_CONNECTION_TIMEOUT,
                         static_cast<unsigned>(g_settings.request_timeout_s),
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_END);
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (d == nullptr) {
    web_log("cannot listen on %s port %d", g_settings.listen_address, g_settings.listen_port);
    web_feed_stop();
    return 1;
  }
  int port = g_settings.listen_port;
  const MHD_DaemonInfo *info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  if (info != nullptr && info->port != 0)
    port = info->port;
  web_log("listening on %s://%s%s%s:%d/ (station socket %s, at most %d viewers%s)",
          tls ? "https" : "http", v6 ? "[" : "", g_settings.listen_address, v6 ? "]" : "", port,
          g_settings.control_socket, g_settings.max_viewers,
          g_settings.password_hash[0] != '\0' ? ", password set" : "");
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  web_log("stopping (signal %d)", sig);
  g_stopping = true;
  web_feed_stop();
  MHD_stop_daemon(d);
  return 0;
}
