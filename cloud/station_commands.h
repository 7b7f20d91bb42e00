// Hook from the cloud command dispatcher to the station command handlers.
//
// The dispatcher ("mqtt_recv") parses the envelope of every message and runs
// the tag commands ("3015", "3022", "3023", "3027") and the search command
// ("5005") itself. Every other message type is offered to
// dispatch_station_command, which the station command module defines
// ("1001", "1002", "1005", "1014", "5003").
#pragma once

#include "base/json_utils.h"
#include "cloud/dispatcher.h"

// Runs the station command `msg_type` on the dispatcher thread. `data` is the
// message's data text, parsed once: the data object's content wrapped in
// braces ("{}" when the message has no data), or the empty text when the
// message's data is not a JSON object (every field reader then fails, so
// fields keep their earlier values). `parm` is the dispatcher's mqtt_parm,
// handed over for the call: its message_id holds the message's id for the
// reply, and "1014" writes its own fields into it.
// Returns 1 when msg_type is a station command and was handled (replied or
// not), 0 when it is not one of this module's types; the dispatcher then
// drops the message without a reply.
int dispatch_station_command(const char *msg_type, const json_doc *data, mqtt_parm_t *parm);
