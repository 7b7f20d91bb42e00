// Tag reports as cloud messages. See reports.h.
#include "cloud/reports.h"

#include <json-c/json.h>

#include <cstdio>

#include "base/log.h"
#include "base/random_id.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/uplink_messages.h"

const report_sink kCloudReportSink = {light_off_tag_report, search_report_batch, search_report_done,
                                      key_press_tag_report};

namespace {

json_object *tag_entry(uint32_t serial, uint16_t battery) {
  char sn[16];
  char bat[16];
  (void)snprintf(sn, sizeof sn, "%08X", serial);
  (void)snprintf(bat, sizeof bat, "%d", battery);
  json_object *entry = json_object_new_object();
  if (entry == nullptr)
    return nullptr;
  (void)json_object_object_add(entry, "sn", json_object_new_string(sn));
  (void)json_object_object_add(entry, "battery", json_object_new_string(bat));
  return entry;
}

// Appends an entry to `lights` (which takes it over); drops it when either
// is missing.
void add_entry(json_object *lights, json_object *entry) {
  if (lights != nullptr && entry != nullptr) {
    (void)json_object_array_add(lights, entry);
  } else if (entry != nullptr) {
    (void)json_object_put(entry);
  }
}

// Returns once stationsn is final. A builder that has to wait first lets
// its held lines go (a waiting thread holds none) and says what waits.
void await_identity(const char *what) {
  if (station_identity_ready())
    return;
  log_hold_flush();
  station_log("%s waits for the station serial\n", what);
  station_identity_wait();
  station_log("%s goes out with serial %s\n", what, station_serial());
}

}  // namespace

int light_off_tag_report(uint32_t serial, uint16_t battery) {
  await_identity("light-off report");
  json_object *lights = json_object_new_array();
  add_entry(lights, tag_entry(serial, battery));
  char id[20];
  myrand(id, 19);
  return mqtt_server_light_status_report(station_serial(), id, "2", lights);
}

int key_press_tag_report(uint32_t serial, uint16_t battery) {
  if (g_settings.report_key_presses == 0)
    return 0;
  await_identity("key press report");
  json_object *lights = json_object_new_array();
  add_entry(lights, tag_entry(serial, battery));
  char id[20];
  myrand(id, 19);
  return mqtt_server_light_status_report(station_serial(), id, "3", lights);
}

void search_report_batch(const seen_tag *tags, int n) {
  await_identity("search report");
  json_object *lights = json_object_new_array();
  for (int i = 0; tags != nullptr && i < n; ++i)
    add_entry(lights, tag_entry(tags[i].serial, tags[i].value));
  (void)mqtt_server_light_status_report(station_serial(), dispatcher_state()->mqtt_parm.message_id,
                                        "1", lights);
}

void search_report_done() {
  await_identity("search reply");
  mqtt_service_reply(station_serial(), dispatcher_state()->mqtt_parm.message_id, "ok", 1,
                     g_settings.product_id);
}
