// Shared station state.
//
// The worker threads cooperate through these process-wide globals. There is
// no lock around any of them: each value has one writer or a fixed hand-over.
// Every flag and counter is an atomic of its own width, read and written with
// plain loads and stores. mqtt_parm and the tag slots are handed from the
// dispatcher to the acknowledgement thread by the order of a tag command: the
// dispatcher finishes its writes, then stores a mode flag with release order;
// the acknowledgement thread loads the mode flags with acquire order.
#pragma once

#include <atomic>
#include <cstdint>

// Parameters of the latest cloud command taken by the dispatcher (writer:
// "mqtt_recv" only; readers: "uart_ack" while a mode flag is set, "tag_search"
// for messageId). Zero at start, never cleared as a whole.
struct mqtt_parm_t {
  char deviceId[32];       // "deviceId" of every message taken; logged only
  char messageId[32];      // "messageId"; replies and the search report
  char msgType[32];        // "msgType"; the command type
  char zipPath[512];       // "1014": firmware package URL
  char version[32];        // "1014": logged only
  char scene[32];          // "3015", "5005": logged only
  char timeout[32];        // "5005": search window length in seconds (text)
  char label1[32];         // "3022", "3023": decimal
  char label2[32];         // "3022", "3023": hexadecimal
  char label3[32];         // "3022", "3023", "3027": hexadecimal
  char label1Rule[32];     // "3023", "3027": decimal
  char label2Rule[32];     // "3023", "3027": decimal
  char label3Rule[32];     // "3023", "3027": decimal
  char color[32];          // "3015", "3023", "3027"
  char sound[32];          // "3015", "3023", "3027"
  char flash[32];          // "3015", "3023", "3027"
  char flashInterval[32];  // "3015", "3023", "3027"
  char lightDuration[32];  // "3015", "3023", "3027"
  char sn[32];             // "3022" data sn; "3015" last lights entry sn
  char lights[128];        // "3015": logged only
  int32_t needWifi;        // "1014": logged only
  int32_t installType;     // "1014": logged only
  int32_t immediately;     // "1014": logged only
  int32_t installTime;     // "1014": logged only
  int32_t timestamp;       // every message: logged only
  int32_t lightsCount;     // "3015": size of the lights array
};

extern mqtt_parm_t mqtt_parm;

// Tag slots of the latest "3015" (writer: "mqtt_recv"; reader: "uart_ack").
// At most eight hexadecimal digits and a terminator each.
extern char lightsn1[9];
extern char lightsn2[9];
extern char lightsn3[9];
extern char lightsn4[9];
extern char lightsn5[9];
// Number of entries of the latest "3015" lights array, not limited to five.
extern std::atomic<int32_t> lightsnNum;

// Flags, each 0 or 1.
extern std::atomic<uint8_t> isLightEnable;    // light commands allowed (main, mqtt_recv)
extern std::atomic<uint8_t> isSendComEnd;     // module gate: 1 = module free (uart_ack, do_ota)
extern std::atomic<uint8_t> isLightOn;        // "3015" waits for its payload
extern std::atomic<uint8_t> isLightOnByRule;  // "3023"/"3027" wait for their payload
extern std::atomic<uint8_t> isLabelUp;        // "3022" waits for its payload
extern std::atomic<uint8_t> isSearchLabelOn;  // search window open (mqtt_recv sets, tag_search clears)
extern std::atomic<uint8_t> isSearchReport;   // search report being built (tag_search)
extern std::atomic<uint8_t> isOtaEnable;      // tag firmware update mode (ota sets, uart_ack clears)
extern std::atomic<uint8_t> isLEDOtaSuccess;  // transfer confirmed (uart_ack sets, ota clears)
extern std::atomic<uint8_t> isTimeToReboot;   // daily reboot time has come (reboot thread)

// Counters and times, int32.
extern std::atomic<int32_t> getPayloadTime;  // dispatcher pause per pass, microseconds (120000)
extern std::atomic<int32_t> searchTimeOut;   // open search window length, seconds (mqtt_recv)
extern std::atomic<int32_t> searchTimeOld;   // open search window start, epoch seconds (mqtt_recv)
extern std::atomic<int32_t> searchTimeNew;   // latest window check, epoch seconds (tag_search)
extern std::atomic<int32_t> tagCount;        // valid entries of onlyTags (rm_dup_tag, tag_search)
extern std::atomic<int32_t> tagCountNew;     // valid entries of onlyTagsNew (tag_search)
extern std::atomic<int32_t> otaCount;        // update acknowledgements (uart_ack)

// A distinct tag heard: 10 bytes, packed, little-endian on the board.
#pragma pack(push, 1)
struct seen_tag {
  uint32_t serial;     // tag serial number
  uint16_t value;      // battery level reported with it
  uint32_t last_seen;  // time last heard, epoch seconds
};
#pragma pack(pop)
static_assert(sizeof(seen_tag) == 10, "seen_tag is 10 bytes");

constexpr int kOnlyTagsCapacity = 5000;
extern seen_tag onlyTags[kOnlyTagsCapacity];     // distinct tags heard (rm_dup_tag, tag_search)
extern seen_tag onlyTagsNew[kOnlyTagsCapacity];  // copy for a search report (tag_search)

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
