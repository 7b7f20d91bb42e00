// Cloud command dispatcher: the thread "mqtt_recv".
//
// Takes the cloud's command messages one at a time from the cloud message
// queue, but only while the module gate is open; parses the envelope into
// mqtt_parm (each text of a message, the payload, the body, the data text,
// parsed once; the fields are read from its tree); answers everything
// "search busy" while a search window is open; runs the tag commands
// ("3015", "3022", "3023", "3027") and the search command ("5005") and
// offers every other type to the station command hook
// (cloud/station_commands.h). A tag command replies "ok", takes the module
// gate (compare-and-exchange, waiting while the tag firmware sender holds
// it), sets one mode flag with release order after all writes to mqtt_parm
// and the tag slots, and sends its head frame on uartSend.
//
// Sole writer of mqtt_parm, the tag slots, lightsnNum, the mode flags'
// 1-values and isSearchLabelOn's 1-value.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/transmit.h"

// Light commands allowed (1) or refused (0): read from LightEnable at
// start-up (main), changed by "1001"/"1002" (mqtt_recv); read by the tag
// commands.
extern std::atomic<uint8_t> isLightEnable;
// The dispatcher's pause per pass, microseconds (120000).
extern std::atomic<int32_t> getPayloadTime;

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

// The same handling with every field read through the text-form readers,
// each read parsing its text again. Same results, log lines, replies and
// frames as dispatch_message, only slower: the reference the differential
// fuzz target and the hot-path benchmark hold dispatch_message against.
int dispatch_message_text_form(const char *payload, dispatch_outcome *out);

// True when `text` is exactly one JSON object (white space around it
// allowed, nothing else after it). Any thread.
bool text_is_json_object(const char *text);

// The search window length a "5005" timeout of `seconds` opens: cut to
// 0..kSearchTimeoutMax (one hour), with the log line
// "search timeout %d cut to %d s\n" when it was cut, so neither a huge
// timeout nor one whose "timeout - 20" would overflow keeps the window (and
// with it every other command) shut. Caller: "mqtt_recv", tests.
int32_t search_timeout_bound(int32_t seconds);
