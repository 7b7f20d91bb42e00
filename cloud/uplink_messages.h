// Uplink messages: the station's replies and reports as JSON, and the
// helpers that send them.
//
// The builders are called from any thread: the dispatcher (replies, the
// requested station report), the tag event and search threads (tag status
// reports, the search reply) and the library's thread (the station report
// after a connection). Each builds its own json-c tree and buffers; they
// share nothing but what they read: the session record (mqtt_utils_conf),
// the settings and the station identity. A message goes to the session
// (mqtt_utils_send) or, with the uplink buffer on, to the buffer.
#pragma once

#include <MQTTAsync.h>
#include <json-c/json.h>

#include "cloud/mqtt_utils.h"

// ---- Sending ----

// Publishes payload (len bytes, no terminator) on topic at qos with the
// record's retained flag: mqtt_utils_send without a token. Any thread.
int mqtt_utils_publish(const mqtt_config_t *config, const char *topic, int qos, const char *payload,
                       int len);

// The one way out for every message the station publishes (reports, replies,
// availability): payload (len bytes) on topic at qos with the retained flag.
// When token is not null it receives the library's token of the message, for
// mqtt_utils_wait_delivered. Returns the library's code, 0 when the request
// was accepted; a refused publish is logged and dropped. Any thread.
int mqtt_utils_send(const mqtt_config_t *config, const char *topic, int qos, int retained,
                    const char *payload, int len, MQTTAsync_token *token);

// Waits until the message of token has been delivered (its last
// acknowledgement arrived) or given up by the library, at most timeout_ms.
// Returns 0 when it completed, -1 on the time limit or without a session.
int mqtt_utils_wait_delivered(MQTTAsync_token token, int timeout_ms);
// Waits, at most timeout_ms in all, until no published message is in flight.
// Returns 0 when none is left, -1 otherwise.
int mqtt_utils_wait_all_delivered(int timeout_ms);

// Longest wait for a message's delivery before a planned reboot, in ms.
constexpr int kRebootDeliveryWaitMs = 5000;

// Before a planned reboot ("1005", "1014", the nightly one): with
// availability on, publishes "offline" (retained, QoS 1) on the availability
// topic, waits for its delivery, at most kRebootDeliveryWaitMs, and ends
// the session with a DISCONNECT (waited for as long at most), so that the
// broker does not add the will as a second "offline". Does nothing
// otherwise or without a session.
void mqtt_utils_announce_offline();

// ---- The messages ----
//
// Uplink messages. Each logs its name, builds the JSON body in the fixed key
// order and publishes it at the record's uplink_qos (2 unless mqtt_qos = 1);
// before the session exists nothing is sent.
// The reports return the publish code (0 sent to the library, non-zero
// refused), -1 when nothing could be built or the session does not exist.
// No caller is required to act on it.

// Tag status report "9007" on "iot/<product>/message/report". Takes ownership
// of `lights` (a json-c array, may be null) in every case.
int mqtt_server_light_status_report(const char *device_id, const char *message_id,
                                    const char *scene, json_object *lights);
// Station status report "9008" on "iot/<product>/message/report". product_id is
// not used: the message carries the session record's product_id.
int mqtt_server_station_status_report(const char *message_id, const char *product_id,
                                      const char *device_id, const char *ip,
                                      const char *base_version, const char *status,
                                      const char *duration);
// Firmware package outcome report "9009" on "iot/<product>/message/report"
// (report_firmware_outcome = 1): data { "version", "result" ("installed" or
// "refused"), "reason" (empty when installed) } under the "1014"'s
// message_id.
int mqtt_server_firmware_outcome_report(const char *device_id, const char *message_id,
                                        const char *version, const char *result,
                                        const char *reason);
// Reply to a cloud command on "iot/<product>/adviceDevice/reply".
void mqtt_service_reply(const char *device_id, const char *message_id, const char *msg, int success,
                        const char *product_id);
// The same reply; *token receives the message's token. Returns the publish
// code, -1 when nothing was sent.
int mqtt_service_reply_tracked(const char *device_id, const char *message_id, const char *msg,
                               int success, const char *product_id, MQTTAsync_token *token);
// Gathers the eth0 address and the uptime and sends the station status report
// with message_id. Returns what the report returned.
int mqtt_station_info_report(const char *message_id);
