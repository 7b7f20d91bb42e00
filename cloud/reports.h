// The tag reports the link hands up, as cloud messages: the light-off
// report and the search report with its closing reply. The link reaches
// them only through its report sink (link/report_sink.h); main installs
// kCloudReportSink at start-up.
//
// Callers: "uart_back" (light-off), "tag_search" (search report), tests.
// Each builds its own json-c tree; nothing is shared but the session. Each
// waits until the station serial is final (station_identity_wait in
// cloud/credentials.h) before it reads stationsn; one that has to wait logs
// "<report> waits for the station serial" and, once it is known,
// "<report> goes out with serial <serial>".
#pragma once

#include <cstdint>

#include "link/report_sink.h"

// Builds the light-off report (scene "2", one lights entry with "sn" as
// "%08X" and "battery" as "%d", both strings, a fresh 19-digit id) and hands
// it to mqtt_server_light_status_report; returns that function's result.
int light_off_tag_report(uint32_t serial, uint16_t battery);

// With report_key_presses = 1: the key press report, as the light-off
// report with scene "3". Returns 0 at once when the setting is off.
int key_press_tag_report(uint32_t serial, uint16_t battery);

// One search report message: scene "1", the search command's id from
// mqtt_parm.message_id, the `n` tags as lights entries as above.
void search_report_batch(const seen_tag *tags, int n);

// Answers the search command "ok" (its id in mqtt_parm.message_id).
void search_report_done();

// The four entries above, for report_sink_install.
extern const report_sink kCloudReportSink;
