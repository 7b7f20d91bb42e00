// Cloud command dispatcher: the thread "mqtt_recv".
//
// Takes the cloud's command messages one at a time from the cloud message
// queue, but only while the module gate is open; parses the envelope into
// mqtt_parm (each text of a message, the payload, the body, the data text,
// parsed once; the fields are read from its tree); answers everything
// "search busy" while a search window is open; runs the tag commands
// ("3015", "3022", "3023", "3027") and the search command ("5005") and
// offers every other type to the station command hook
// (cloud/station_commands.h).
//
// The hand-off of a tag command to the link: the dispatcher reads the
// command's fields as texts into its own record (mqtt_parm and the tag
// slots below, with the field rule that an absent key leaves a field as an
// earlier command left it), logs them, replies "ok", reads the typed
// tag_command from the record once (cloud/tag_command.h) and passes it to
// the link with transmit_tag_command, which takes the module gate, stores
// the command under the link's payload lock and writes the head frame. The
// acknowledgement thread builds the payload frame from the link's copy; it
// reads nothing of this module. The dispatcher writes no link state and no
// serial line.
//
// Sole writer of mqtt_parm, the tag slots and lightsn_num; a "5005" opens
// the search window through the link's tag_search_open.
#pragma once

#include <atomic>
#include <cstdint>

// The dispatcher's record of the latest command's texts (writer:
// "mqtt_recv" only; readers: "mqtt_recv", the station commands on it, and
// the search report on "tag_search" for message_id). Zero at start, never
// cleared as a whole: a field keeps its text until a later message carries
// its key.
struct mqtt_parm_t {
  char device_id[32];       // "deviceId" of every message taken; logged only
  char message_id[128];     // "messageId" (127 bytes); replies and the search report
  char msg_type[32];        // "msgType"; the command type
  char zip_path[512];       // "1014": firmware package URL
  char version[32];         // "1014": logged only
  char scene[32];           // "3015", "5005": logged only
  char timeout[32];         // "5005": search window length in seconds (text)
  char label1[32];          // "3022", "3023": decimal
  char label2[32];          // "3022", "3023": hexadecimal
  char label3[32];          // "3022", "3023", "3027": hexadecimal
  char label1_rule[32];     // "3023", "3027": decimal
  char label2_rule[32];     // "3023", "3027": decimal
  char label3_rule[32];     // "3023", "3027": decimal
  char color[32];           // "3015", "3023", "3027"
  char sound[32];           // "3015", "3023", "3027"
  char flash[32];           // "3015", "3023", "3027"
  char flash_interval[32];  // "3015", "3023", "3027"
  char light_duration[32];  // "3015", "3023", "3027"
  char sn[32];              // "3022" data sn; "3015" last lights entry sn
  char lights[128];         // "3015": logged only
  int32_t need_wifi;        // "1014": logged only
  int32_t install_type;     // "1014": logged only
  int32_t immediately;      // "1014": logged only
  int32_t install_time;     // "1014": logged only
  int32_t timestamp;        // every message: logged only
  int32_t lights_count;     // "3015": size of the lights array
};

// Room for a command's "messageId": ids of up to 127 bytes are echoed whole
// (dispatch_message below tells what happens to a longer one).
constexpr int kMessageIdSize = static_cast<int>(sizeof mqtt_parm_t::message_id);
// Room for a tag slot: eight characters and the terminator.
constexpr int kTagSlotSize = 9;

// The dispatcher's record: mqtt_parm and the tag slots of the latest "3015"
// (owner and writer: the dispatcher on "mqtt_recv"; the station commands
// write the "1014" fields of mqtt_parm through the record the dispatcher
// hands them; readers: the dispatcher, the tag command reading
// (cloud/tag_command.h), the search report on "tag_search" for message_id).
struct dispatcher_record {
  mqtt_parm_t mqtt_parm;
  // Tag slots: the sn texts of the first five lights entries of the latest
  // "3015", at most eight characters each. A refused "3015" has rewritten
  // them too; a "3027" clears them.
  char lightsn1[kTagSlotSize];
  char lightsn2[kTagSlotSize];
  char lightsn3[kTagSlotSize];
  char lightsn4[kTagSlotSize];
  char lightsn5[kTagSlotSize];
  // Number of entries of the latest "3015" lights array, not limited to five.
  std::atomic<int32_t> lightsn_num;
};

// The record as it stands. Any thread; only "mqtt_recv" writes it.
const dispatcher_record *dispatcher_state();
// The record for writing (tests, benchmarks and fuzz targets only; never
// while "mqtt_recv" runs).
dispatcher_record *dispatcher_state_for_tests();

// Empties the record (mqtt_parm, the slots, lightsn_num 0) and allows light
// commands again (tests only; never while "mqtt_recv" runs).
void dispatcher_reset_for_tests();

// light_enabled: light commands allowed (1) or refused (0) (owner: the
// dispatcher; writers, through dispatcher_set_light_enable: start-up on the
// main thread from LightEnable, "1001"/"1002" on "mqtt_recv"; readers: the
// tag commands, the status views). Initial value 1. Any thread.
uint8_t dispatcher_light_enable();
void dispatcher_set_light_enable(uint8_t enable);

// pass_pause_us, the dispatcher's pause per pass (120000 microseconds),
// set to `us` (fuzz targets and tests only, before "mqtt_recv" starts).
void dispatcher_set_pause_for_tests(int32_t us);

// Entry of "mqtt_recv": the dispatcher loop; never returns.
void *thread_mqtt_recv(void *arg);

// What the handling of one message did, for tests and the fuzz target.
struct dispatch_outcome {
  char reply[32];                 // result text of the reply published, empty when none
  char reply_id[kMessageIdSize];  // the message id it answers
  int success;                    // its success flag
  int frames;                     // head frames written (sent or failed)
};

// Handles one cloud message: `payload` is a terminated text (only its first
// 1023 bytes are used). Every reply echoes the command's "messageId" whole
// when it has at most 127 bytes (kMessageIdSize - 1). A command whose id is
// longer is not run: it is answered "messageId too long" with success 0 and
// the id's first 127 bytes (cut before a UTF-8 sequence that would not fit
// whole), logged as "messageId of <n> bytes is longer than 127, refused",
// and mqtt_parm keeps what it held. Returns 0 when a command ran or was
// refused with a reply, -1 when the message was dropped (not a JSON object, no "msg" or
// "msgType", an unknown type, a "3027" whose data does not parse). When `out`
// is not null it receives what was done. Caller: "mqtt_recv", tests, fuzzing;
// never two threads at once.
int dispatch_message(const char *payload, dispatch_outcome *out);

// Reply text of a refused retained command.
constexpr char kRetainedRefusal[] = "retained command refused";

// A command the broker delivered with the retain flag set (a message kept
// on the command topic, sent again at every subscription): it is never
// carried out and nothing of the record changes. Counts commands_retained,
// logs "retained command not run: <msgType or ?> messageId <id>" and, when
// the payload is a JSON object whose "messageId" can be echoed whole,
// answers it with kRetainedRefusal, success false. Returns 1 when a reply
// went out, 0 otherwise. payload: a terminated text (its first 1023 bytes
// are used). Caller: the library's thread (mqtt_utils_message_arrived).
int dispatcher_refuse_retained(const char *payload);

// True when `text` is exactly one JSON object (white space around it
// allowed, nothing else after it). Any thread.
bool text_is_json_object(const char *text);

// The search window length a "5005" timeout of `seconds` opens: cut to
// 0..kSearchTimeoutMax (one hour), with the log line
// "search timeout %d cut to %d s\n" when it was cut, so neither a huge
// timeout nor one whose "timeout - 20" would overflow keeps the window (and
// with it every other command) shut. Caller: "mqtt_recv", tests.
int32_t search_timeout_bound(int32_t seconds);
