// The status views' JSON (status_view_json): the facts of kFacts at their
// JSON paths, then the last cloud commands. Called by the control socket
// thread ("control") and the metrics writer ("metrics"). See status_view.h.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/status_view.h"
#include "app/status_view_internal.h"
#include "base/counters.h"
#include "base/raii.h"
#include "cloud/dispatcher.h"

using namespace status_view_internal;

namespace {

// Looks up, or makes, the object at the keys of path before its last one;
// *last gets the last key (inside path, which is cut at the dots).
json_object *json_parent(json_object *top, char *path, char **last) {
  json_object *at = top;
  char *key = path;
  for (char *dot = strchr(key, '.'); dot != nullptr; dot = strchr(key, '.')) {
    *dot = '\0';
    json_object *next = nullptr;
    if (!json_object_object_get_ex(at, key, &next)) {
      next = json_object_new_object();
      (void)json_object_object_add(at, key, next);
    }
    at = next;
    key = dot + 1;
  }
  *last = key;
  return at;
}

// path with its '%' replaced by the keys of a and b, into buf.
void json_path(const fact &f, int a, int b, char *buf, size_t size) {
  const char *keys[2] = {f.outer != over::none ? names_of(f.outer).key(a) : "",
                         f.inner != over::none ? names_of(f.inner).key(b) : ""};
  size_t used = 0;
  int k = 0;
  for (const char *p = f.json; *p != '\0' && used + 1 < size; ++p) {
    if (*p == '%' && k < 2) {
      int w = snprintf(buf + used, size - used, "%s", keys[k++]);
      used = std::min(size - 1, used + static_cast<size_t>(w > 0 ? w : 0));
    } else {
      buf[used++] = *p;
    }
  }
  buf[used] = '\0';
}

json_object *json_value(const fact &f, int a, int b) {
  if (f.kind == shape::text) {
    char buf[320];
    const char *text = f.text(buf, sizeof buf);
    return json_object_new_string(text != nullptr ? text : "");
  }
  uint64_t v = f.number(a, b);
  if (f.kind == shape::flag)
    return json_object_new_boolean(v != 0);
  return json_object_new_int64(static_cast<int64_t>(v));
}

}  // namespace

void status_view_json(std::string &out) {
  json_guard top(json_object_new_object());
  if (top.get() == nullptr) {
    out.append("{}\n");
    return;
  }
  for (const fact &f : facts()) {
    if (f.json == nullptr || !shown(f))
      continue;
    for (int a = 0; a < names_of(f.outer).count; ++a) {
      for (int b = 0; b < names_of(f.inner).count; ++b) {
        char path[128];
        char *key = nullptr;
        json_path(f, a, b, path, sizeof path);
        json_object *parent = json_parent(top.get(), path, &key);
        (void)json_object_object_add(parent, key, json_value(f, a, b));
      }
    }
  }

  command_record cmds[kCommandLogSize];
  int count = command_log_copy(cmds, kCommandLogSize);
  json_object *list = json_object_new_array();
  for (int i = 0; i < count; ++i) {
    json_object *c = json_object_new_object();
    put_text(c, "type", cmds[i].type);
    put_text(c, "id", cmds[i].id);
    put_text(c, "result", cmds[i].result);
    put(c, "time_ms", json_object_new_int64(cmds[i].time_ms));
    (void)json_object_array_add(list, c);
  }
  put(top.get(), "commands", list);
  finish_json(top.get(), out);
}
