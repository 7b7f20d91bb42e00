// The technician's page of the status views (status_view_text): the facts
// of kFacts on their page lines (kPage), then the last cloud commands.
// Called by the control socket thread ("control"). See status_view.h.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/status_view.h"
#include "app/status_view_internal.h"
#include "base/counters.h"
#include "base/station_files.h"
#include "cloud/dispatcher.h"
#include "link/uart_utils.h"

using namespace status_view_internal;

namespace {

struct page_line_def {
  const char *head;
  over each = over::none;
  const char *item = "";
  const char *join = "";
  const char *tail = "\n";
  int quiet = -1;
};

constexpr page_line_def kPage[] = {
    {""},                                         // PL_NONE
    {"tagstation "},                              // PL_VERSION
    {"  station       "},                         // PL_STATION
    {"  waiting for   "},                         // PL_WAITING
    {"  uptime        "},                         // PL_UPTIME
    {"  lights        "},                         // PL_LIGHTS
    {"\ncloud link      "},                       // PL_CLOUD
    {"  "},                                       // PL_SINCE
    {"  connections   "},                         // PL_CONNECTIONS
    {"  messages      "},                         // PL_MESSAGES
    {"  published     "},                         // PL_PUBLISHED
    {"  uplink buffer "},                         // PL_UPLINK
    {"\nmodule gate     "},                       // PL_GATE
    {"  closings      "},                         // PL_CLOSINGS
    {"  words         "},                         // PL_WORDS
    {"  frames out    ", over::frame, "", ", "},  // PL_FRAMES_OUT
    {"\nserial lines    frames read / refused preamble / refused length / bytes skipped\n",
     over::line, "  %-12n  ", "\n", "\n", LINE_COUNT},  // PL_LINES
    {"  line failures ", over::line, "%n ", ", "},      // PL_LINE_FAILURES
    {"  tag events    ", over::event, "", ", "},        // PL_EVENTS
    {"  tags heard    "},                               // PL_TAGS
    {"\nqueues          now / peak / times full\n", over::queue, "  %-14n ", "\n"},  // PL_QUEUES
};
static_assert(std::size(kPage) == PL_COUNT, "one entry per page line");

// Appends a page fragment: %v the value, %n the name, %-Nn the name
// left-aligned in N columns.
void expand(std::string &out, const char *tmpl, const char *value, const char *name) {
  for (const char *p = tmpl; *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    int width = 0;
    const char *q = p + 1;
    if (*q == '-') {
      while (*++q >= '0' && *q <= '9')
        width = width * 10 + (*q - '0');
    }
    if (*q == 'v') {
      out.append(value);
    } else if (*q == 'n') {
      out.append(name);
      for (int pad = width - static_cast<int>(strlen(name)); pad > 0; --pad)
        out.push_back(' ');
    } else {
      out.push_back('%');
      continue;
    }
    p = q;
  }
}

// The fragment of f for outer value a and inner value b.
void page_value(std::string &out, const fact &f, int a, int b) {
  char buf[320];
  const char *value = buf;
  if (f.kind == shape::text) {
    value = f.text(buf, sizeof buf);
  } else if (f.kind == shape::epoch) {
    local_time_text(static_cast<int64_t>(f.number(a, b)), buf, sizeof buf);
  } else if (f.kind == shape::flag) {
    const char *bar = strchr(f.page, '|');
    if (f.number(a, b) != 0) {
      out.append(f.page, static_cast<size_t>(bar - f.page));
    } else {
      out.append(bar + 1);
    }
    return;
  } else {
    number_text(f, f.number(a, b), buf, sizeof buf);
  }
  const char *name = "";
  if (f.inner != over::none) {
    name = names_of(f.inner).page(b);
  } else if (f.outer != over::none) {
    name = names_of(f.outer).page(a);
  }
  expand(out, f.page, value != nullptr ? value : "", name);
}

// The fragment(s) of f on its line; item is the line's enum value, -1 on a
// line without one (then a family writes one fragment per value).
void page_fragment(std::string &out, const fact &f, int item) {
  if (f.page_hook != nullptr) {
    f.page_hook(out, f);
    return;
  }
  int from = item >= 0 ? item : 0;
  int to = item >= 0 ? item + 1 : names_of(f.outer).count;
  for (int a = from; a < to; ++a)
    for (int b = 0; b < names_of(f.inner).count; ++b)
      page_value(out, f, a, b);
}

// True when every value of the facts for the line's enum value item is 0.
bool all_zero(const std::array<const fact *, kMaxFacts> &on, size_t count, int item) {
  for (size_t i = 0; i < count; ++i)
    for (int b = 0; b < names_of(on[i]->inner).count; ++b)
      if (on[i]->number(item, b) != 0)
        return false;
  return true;
}

}  // namespace

void status_view_text(std::string &out) {
  for (int l = PL_NONE + 1; l < PL_COUNT; ++l) {
    std::array<const fact *, kMaxFacts> on{};
    size_t count = 0;
    for (const fact &f : facts())
      if (f.line == l && shown(f))
        on[count++] = &f;
    if (count == 0)
      continue;
    std::stable_sort(on.begin(), on.begin() + count,
                     [](const fact *a, const fact *b) { return a->page_rank < b->page_rank; });
    const page_line_def &line = kPage[l];
    out.append(line.head);
    const enum_names &each = names_of(line.each);
    const char *join = "";
    for (int item = 0; item < each.count; ++item) {
      if (line.each != over::none) {
        if (item == line.quiet && all_zero(on, count, item))
          continue;
        out.append(join);
        join = line.join;
        expand(out, line.item, "", each.page(item));
      }
      for (size_t i = 0; i < count; ++i)
        page_fragment(out, *on[i], line.each != over::none ? item : -1);
    }
    out.append(line.tail);
  }

  char when[32];
  command_record cmds[kCommandLogSize];
  int count = command_log_copy(cmds, kCommandLogSize);
  appendf(out, "\nlast cloud commands (newest first)\n");
  if (count == 0)
    appendf(out, "  none\n");
  for (int i = 0; i < count; ++i) {
    char id[sizeof cmds[i].id], type[sizeof cmds[i].type], result[sizeof cmds[i].result];
    station_printable(cmds[i].id, id, sizeof id);
    station_printable(cmds[i].type, type, sizeof type);
    station_printable(cmds[i].result, result, sizeof result);
    local_time_text(cmds[i].time_ms / 1000, when, sizeof when);
    appendf(out, "  %s.%03d  %-4s  %-20s  %s\n", when, static_cast<int>(cmds[i].time_ms % 1000),
            type[0] != '\0' ? type : "-", id[0] != '\0' ? id : "-",
            result[0] != '\0' ? result : "(no reply)");
  }
}
