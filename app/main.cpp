// The station process: start-up sequence, thread set, then the console.
#include <cstdio>

#include "app/station.h"
#include "base/debug_print.h"
#include "base/settings.h"

int main() {
  char err[1024];
  if (settings_load(nullptr, err, sizeof err) != 0) {
    (void)fprintf(stderr, "%s\n", err);
    return 2;
  }
  station_apply_settings();
  station_log("version:%s\n", softwareVersion);
  return 0;
}
