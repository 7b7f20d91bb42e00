// MQTT session and uplink messages.
#pragma once

#include <json-c/json.h>

#include <cstdint>

struct mqtt_config_t;  // the session record, defined by the session module

extern mqtt_config_t *mqtt_conf;  // null until mqtt_utils_init has run

// Publishes payload (len bytes, no terminator) on topic. Returns the
// library's code, 0 when the request was accepted. Any thread.
int mqtt_utils_publish(mqtt_config_t *config, const char *topic, int qos, const char *payload,
                       int len);

// Tag status report; takes ownership of `lights`.
int mqtt_server_light_status_report(const char *deviceId, const char *messageId, const char *scene,
                                    json_object *lights);
int mqtt_server_station_status_report(const char *messageId, const char *productId,
                                      const char *deviceId, const char *ip,
                                      const char *baseVersion, const char *status,
                                      const char *duration);
void mqtt_service_reply(const char *deviceId, const char *messageId, const char *msg, int success,
                        const char *productId);
int updateStationInfo(const char *messageId);
void getLocalIp(char *dst);
