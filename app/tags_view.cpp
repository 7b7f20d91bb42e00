// The table of tags heard (tags_view_text, tags_view_json): a sorted copy
// of the tag table, made under this file's own lock. Called by the control
// socket thread ("control"); tests call it from several threads. See
// status_view.h.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "app/status_view.h"
#include "app/status_view_internal.h"
#include "base/clock.h"
#include "base/raii.h"
#include "link/tag_events.h"

using namespace status_view_internal;

namespace {

// The tag table copy of a tag view, held by g_tags_lock while one is built
// (the views run on "control", tests may call them from several threads).
std::mutex g_tags_lock;
seen_tag g_tag_copy[kOnlyTagsCapacity];

// The tag table copy as `opt` asks: those heard within opt.since_s (all
// for -1), newest first or lowest battery first. Returns the count. Under
// g_tags_lock.
int sorted_tags(const tags_view_options &opt) {
  int n = tag_table_copy(g_tag_copy, kOnlyTagsCapacity);
  if (opt.since_s >= 0) {
    const int64_t now = clock_epoch_s();
    seen_tag *end = std::remove_if(g_tag_copy, g_tag_copy + n, [&](const seen_tag &t) {
      return now - static_cast<int64_t>(t.last_seen) > opt.since_s;
    });
    n = static_cast<int>(end - g_tag_copy);
  }
  std::stable_sort(g_tag_copy, g_tag_copy + n,
                   [](const seen_tag &a, const seen_tag &b) { return a.last_seen > b.last_seen; });
  if (opt.by_battery)
    std::stable_sort(g_tag_copy, g_tag_copy + n,
                     [](const seen_tag &a, const seen_tag &b) { return a.value < b.value; });
  return n;
}

}  // namespace

void tags_view_text(std::string &out, const tags_view_options &opt) {
  std::lock_guard<std::mutex> hold(g_tags_lock);
  int n = sorted_tags(opt);
  int64_t now = clock_epoch_s();
  char since[48] = "";
  if (opt.since_s >= 0)
    (void)snprintf(since, sizeof since, " in the last %" PRId64 " s", opt.since_s);
  appendf(out, "%d tags heard%s, %s first\n", n, since,
          opt.by_battery ? "lowest battery" : "newest");
  appendf(out, "serial    battery  last heard\n");
  char when[32];
  for (int i = 0; i < n; ++i) {
    local_time_text(g_tag_copy[i].last_seen, when, sizeof when);
    appendf(out, "%08X  %7u  %s (%" PRId64 " s ago)\n", g_tag_copy[i].serial,
            static_cast<unsigned>(g_tag_copy[i].value), when,
            now - static_cast<int64_t>(g_tag_copy[i].last_seen));
  }
}

void tags_view_json(std::string &out, const tags_view_options &opt) {
  std::lock_guard<std::mutex> hold(g_tags_lock);
  int n = sorted_tags(opt);
  json_guard top(json_object_new_object());
  json_object *list = json_object_new_array();
  if (top.get() == nullptr || list == nullptr) {
    if (list != nullptr)
      (void)json_object_put(list);
    out.append("{}\n");
    return;
  }
  for (int i = 0; i < n; ++i) {
    char sn[16];
    (void)snprintf(sn, sizeof sn, "%08X", g_tag_copy[i].serial);
    json_object *t = json_object_new_object();
    put_text(t, "sn", sn);
    put(t, "battery", json_object_new_int64(g_tag_copy[i].value));
    put(t, "last_heard", json_object_new_int64(g_tag_copy[i].last_seen));
    (void)json_object_array_add(list, t);
  }
  put(top.get(), "tags", list);
  finish_json(top.get(), out);
}
