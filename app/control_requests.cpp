// The answers of the control socket to its request lines (control_answer):
// "status", "tags" with its options, and the error line of anything else.
// Called by the thread "control" (app/control_socket.cpp) and by tests. See
// control_socket.h for the requests.
#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/control_socket.h"
#include "app/status_view.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "link/transmit.h"

namespace {

constexpr const char kUnknownRequest[] =
    "error: unknown request (status, status --json, tags, tags --json, watch, watch --json)\n";

// A --since value: N, Ns, Nm, Nh or Nd (N of 1 to 6 digits). Returns the
// seconds, or -1.
int64_t parse_since(const char *text) {
  int64_t n = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
    if (digits == 6)
      return -1;
    n = n * 10 + (*text - '0');
  }
  if (digits == 0)
    return -1;
  int64_t unit = 1;
  if (*text == 's' || *text == 'm' || *text == 'h' || *text == 'd') {
    unit = *text == 's' ? 1 : *text == 'm' ? 60 : *text == 'h' ? 3600 : 86400;
    ++text;
  }
  return *text == '\0' ? n * unit : -1;
}

// The options of a tags request after "tags" (`rest` is "" or " ..."):
// each once, one space apart. Returns 0, or -1 with the error line in out.
int parse_tags_options(const char *rest, tags_view_options *opt, bool *json, std::string &out) {
  char buf[kControlRequestMax + 1];
  if (strlen(rest) >= sizeof buf) {
    out = kUnknownRequest;  // longer than the socket takes
    return -1;
  }
  (void)snprintf(buf, sizeof buf, "%s", rest);
  char *words[kControlRequestMax / 2 + 1];
  int count = 0;
  for (char *p = buf; *p != '\0';) {
    if (*p != ' ' || p[1] == '\0' || p[1] == ' ') {
      out = kUnknownRequest;  // no word, or two spaces in a row
      return -1;
    }
    *p++ = '\0';  // ends the word before
    words[count++] = p;
    while (*p != '\0' && *p != ' ')
      ++p;
  }
  bool seen_since = false, seen_sort = false;
  for (int i = 0; i < count; ++i) {
    const char *word = words[i];
    const bool has_value = i + 1 < count;
    if (strcmp(word, "--json") == 0 && !*json) {
      *json = true;
    } else if (strcmp(word, "--since") == 0 && !seen_since && has_value) {
      seen_since = true;
      opt->since_s = parse_since(words[++i]);
      if (opt->since_s < 0) {
        out = "error: --since takes N, Ns, Nm, Nh or Nd (N of 1 to 6 digits)\n";
        return -1;
      }
    } else if (strcmp(word, "--sort") == 0 && !seen_sort && has_value) {
      seen_sort = true;
      const char *value = words[++i];
      if (strcmp(value, "battery") == 0) {
        opt->by_battery = true;
      } else if (strcmp(value, "heard") != 0) {
        out = "error: --sort takes heard or battery\n";
        return -1;
      }
    } else {
      out = kUnknownRequest;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int control_answer(const char *request, std::string &out) {
  out.clear();
  if (request == nullptr)
    request = "";
  for (const char *p = request; *p != '\0'; ++p) {
    auto ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch >= 0x7f) {
      out = "error: malformed request\n";
      return -1;
    }
  }
  if (strcmp(request, "status") == 0) {
    status_view_text(out);
  } else if (strcmp(request, "status --json") == 0) {
    status_view_json(out);
  } else if (strcmp(request, "tags") == 0 || strncmp(request, "tags ", 5) == 0) {
    tags_view_options opt;
    bool json = false;
    if (parse_tags_options(request + 4, &opt, &json, out) != 0)
      return -1;
    if (json)
      tags_view_json(out, opt);
    else
      tags_view_text(out, opt);
  } else {
    out = kUnknownRequest;
    return -1;
  }
  return 0;
}
