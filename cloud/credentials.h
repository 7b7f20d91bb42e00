// The station's identity, credentials and broker sign-in.
//
// The identity globals are filled at start-up from the settings file and the
// provisioning files (main, before "mqtt" starts) and only read afterwards;
// mqttRawPassword is also written by getDevRawPassword during start-up.
#pragma once

#include <atomic>
#include <cstdint>

// Identity and settings. Filled by main() at start-up from the settings file
// and the provisioning files; read-only afterwards.
extern char softwareVersion[16];        // "1.1.12"
extern char stationsn[16];              // from savedDevSn (main, once)
extern char productid[8];               // settings product_id, "10045"
extern char mqttRawPassword[64];        // raw MQTT password (main or mqtt, once); secret
extern char appKey[32];                 // settings app_key; secret
extern char appSecret[64];              // settings app_secret; secret
extern char getDevRawPasswordUrl[512];  // settings device_service_url
extern char hostDomain[256];            // settings mqtt_host
extern std::atomic<int32_t> mqtt_port;  // settings mqtt_port

// Copies the identity settings (product id, keys, URL, broker) from the
// loaded settings into the globals above. Called by main() once, before any
// thread starts.
void station_apply_settings();

// Requests the raw MQTT password for devsn from the device service, stores it
// in mqttRawPassword and in the file mqttRawPassword. Returns the result of
// the file write (0 or -1), or 0 when no password was obtained. Called by
// main() during start-up.
int getDevRawPassword(const char *devsn);

// Derives the client identifier and password and starts the MQTT session.
// Does not return after a good start; returns -1 when the session could not
// be started, 0 when its semaphore could not be made. Runs on "mqtt".
int mqtt_init();

// Entry of "mqtt": runs mqtt_init; returns only when the session could not
// be started.
void *thread_mqtt(void *arg);
