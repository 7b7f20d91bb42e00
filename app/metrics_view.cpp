// The Prometheus text of the status views (metrics_view_text): the identity
// family, then every metric row of kFacts, block by block. Called by the
// control socket thread ("control") and the metrics writer ("metrics"). See
// status_view.h.
#include <cstdio>

#include "app/status_view.h"
#include "app/status_view_internal.h"
#include "base/settings.h"
#include "cloud/credentials.h"

using namespace status_view_internal;

namespace {

// A label value with \, " and newline escaped as the text format wants.
std::string label_value(const char *text) {
  std::string v;
  for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\\' || *p == '"') {
      v.push_back('\\');
      v.push_back(*p);
    } else if (*p == '\n') {
      v.append("\\n");
    } else {
      v.push_back(*p);
    }
  }
  return v;
}

void metric_family(std::string &out, const fact &f) {
  const char *type = f.kind == shape::count ? "counter" : "gauge";
  appendf(out, "# HELP %s %s\n# TYPE %s %s\n", f.metric, f.help, f.metric, type);
  const enum_names &outer = names_of(f.outer), &inner = names_of(f.inner);
  for (int a = 0; a < outer.count; ++a) {
    for (int b = 0; b < inner.count; ++b) {
      out.append(f.metric);
      if (f.outer != over::none) {
        appendf(out, "{%s=\"%s\"", outer.label, outer.key(a));
        if (f.inner != over::none)
          appendf(out, ",%s=\"%s\"", inner.label, inner.key(b));
        out.push_back('}');
      }
      uint64_t v = f.number(a, b);
      char buf[32];
      if (f.kind == shape::ms) {
        (void)snprintf(buf, sizeof buf, "%.3f",
                       static_cast<double>(static_cast<int64_t>(v)) / 1000.0);
      } else {
        number_text(f, v, buf, sizeof buf);
      }
      appendf(out, " %s\n", buf);
    }
  }
}

}  // namespace

void metrics_view_text(std::string &out) {
  appendf(out,
          "# HELP tagstation_info Station identity; always 1.\n# TYPE tagstation_info gauge\n");
  appendf(out, "tagstation_info{station=\"%s\",product=\"%s\",version=\"%s\"} 1\n",
          label_value(status_view_serial()).c_str(), label_value(g_settings.product_id).c_str(),
          label_value(kSoftwareVersion).c_str());
  for (int block = 0; block < MB_COUNT; ++block)
    for (const fact &f : facts())
      if (f.metric != nullptr && f.block == block && shown(f))
        metric_family(out, f);
}
