// Shared station state: definitions and initial values. See station.h.
#include "app/station.h"

#include <cstdio>

#include "base/settings.h"
#include "version.h"

// These definitions have static storage, so whatever has no initial value here starts as zeros:
// the character arrays are empty strings and the tag tables blank before any thread runs.
mqtt_parm_t mqtt_parm{};

char lightsn1[9];
char lightsn2[9];
char lightsn3[9];
char lightsn4[9];
char lightsn5[9];
std::atomic<int32_t> lightsnNum{0};

std::atomic<uint8_t> isLightEnable{1};
// Starts at 1, module free, since nothing has been sent yet whose end could open the gate.
std::atomic<uint8_t> isSendComEnd{1};
std::atomic<uint8_t> isLightOn{0};
std::atomic<uint8_t> isLightOnByRule{0};
std::atomic<uint8_t> isLabelUp{0};
std::atomic<uint8_t> isSearchLabelOn{0};
std::atomic<uint8_t> isSearchReport{0};
std::atomic<uint8_t> isOtaEnable{0};
std::atomic<uint8_t> isLEDOtaSuccess{0};
std::atomic<uint8_t> isTimeToReboot{0};

// In microseconds: 120000 is a pause of 120 ms in each dispatcher pass.
std::atomic<int32_t> getPayloadTime{120000};
std::atomic<int32_t> searchTimeOut{0};
std::atomic<int32_t> searchTimeOld{0};
std::atomic<int32_t> searchTimeNew{0};
std::atomic<int32_t> tagCount{0};
std::atomic<int32_t> tagCountNew{0};
std::atomic<int32_t> otaCount{0};

// Each table takes 5000 x 10 = 50000 bytes; only the entries below its counter are valid.
seen_tag onlyTags[kOnlyTagsCapacity];
seen_tag onlyTagsNew[kOnlyTagsCapacity];

// The version text may have at most 15 characters; a longer literal does not compile.
char softwareVersion[16] = TAGSTATION_VERSION;
char stationsn[16];
char productid[8] = "10045";
char mqttRawPassword[64];
char appKey[32];
char appSecret[64];
char getDevRawPasswordUrl[512];
char hostDomain[256];
std::atomic<int32_t> mqtt_port{1883};

// Each copy is cut to its array and always terminated, so productid keeps at most seven
// characters. The arrays have no lock, hence the call before other threads read them.
void station_apply_settings() {
  (void)snprintf(productid, sizeof productid, "%s", g_settings.product_id);
  (void)snprintf(appKey, sizeof appKey, "%s", g_settings.app_key);
  (void)snprintf(appSecret, sizeof appSecret, "%s", g_settings.app_secret);
  (void)snprintf(getDevRawPasswordUrl, sizeof getDevRawPasswordUrl, "%s",
                 g_settings.device_service_url);
  (void)snprintf(hostDomain, sizeof hostDomain, "%s", g_settings.mqtt_host);
  mqtt_port.store(g_settings.mqtt_port);
}
