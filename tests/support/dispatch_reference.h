// The reference reader of cloud messages, for tests, the differential fuzz
// target and the hot-path benchmark only (not part of the station).
//
// It handles a message the way the station first did, with the command
// split across two threads: every field is read through the text-form
// readers of base/json_utils (each read parsing its text again) into
// mqtt_parm and the tag slots; a tag command replies "ok", takes the module
// gate, sets the mode flag itself and writes its head frame on uartSend;
// and when the module's ready word comes, the payload frame is built from
// the texts of mqtt_parm and the slots at that moment. The station's own
// path (dispatch_message, then transmit_handle_ack on the ready word) must
// give the same return codes, outcomes, mqtt_parm and slot contents, flags,
// log lines and bytes on the line.
//
// Callers: one thread at a time, as the dispatcher. It writes the link's
// mode flags directly, which only test code may do; a test that uses it
// answers the ready word with dispatch_reference_ready, not with
// transmit_handle_ack (which sends the link's own pending command).
#pragma once

#include "cloud/dispatcher.h"
#include "link/uart_utils.h"

// Handles one cloud message as dispatch_message does, every field read
// through the text-form readers. Same contract as dispatch_message.
int dispatch_message_text_form(const char *payload, dispatch_outcome *out);

// The ready word on the reference path: logs "ack:2323", then for each mode
// flag that is set (light-on, rule, label, in this order) builds that
// payload frame from mqtt_parm, the tag slots and lightsn_num, writes it on
// `port` and clears the flag. The gate is not touched.
void dispatch_reference_ready(uart_port *port);

// The three payload frames as they were built from the texts at payload
// time; each returns the frame sender's result.
int reference_send_lighton_payload(uart_port *port);
int reference_send_rule_payload(uart_port *port);
int reference_send_label_payload(uart_port *port);
