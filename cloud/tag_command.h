// Tag commands from the cloud's texts: the readings of numbers and colours,
// and the typed record (link/transmit.h) the dispatcher hands to the link.
//
// Every tag command field arrives as a JSON string and is kept as text in
// the dispatcher's record (mqtt_parm, the tag slots, lightsn_num) by the
// field rules of the dispatcher: a key present replaces its field, an
// absent key leaves the field as an earlier command left it. The typed
// command is read from that record once, when the command is accepted, so
// the frames carry exactly what the texts say at that moment. Stateless
// apart from what it reads; caller: "mqtt_recv", tests, fuzzing.
#pragma once

#include <cstdint>

#include "cloud/dispatcher.h"
#include "link/transmit.h"

// Colour code of a colour text, compared whole: "1".."8" map to
// 4, 6, 1, 2, 3, 7, 5, 0; anything else (the empty text included) to 0.
// A null text gives 0.
uint8_t colour_code(const char *color);

// Colour byte = flash mode * 64 + sound * 16 + colour code, where flash mode
// and sound are the two low bits of the decimal values of the texts.
uint8_t colour_byte(const char *color, const char *sound, const char *flash);

// Decimal value of a text: leading white space skipped, an optional sign,
// the decimal digits up to the first other character; no digits give 0.
// Returns the low 32 bits of the exact value (callers cut further to their
// field width). A null text gives 0.
uint32_t text_decimal_value(const char *text);

// Hexadecimal value of a text: as text_decimal_value in base 16, with an
// optional 0x or 0X prefix after the sign.
uint32_t text_hex_value(const char *text);

// Fills *cmd (all of it: unused fields 0) with the tag command of `kind`
// (tag_command_kind) as the dispatcher's record `rec` holds it now:
// - light-on: colour byte of color/sound/flash; flash_interval and
//   light_duration as decimal values (16 bits); the five tag slots as
//   hexadecimal values (32 bits each, all five read); lightsn_num as it is;
// - rule and broadcast: colour byte; label1 decimal (8 bits), label2
//   hexadecimal (16), label3 hexadecimal (32); the three rules decimal (8
//   bits each); flash_interval and light_duration as hexadecimal values;
// - label: sn hexadecimal (32 bits); label1, label2, label3 as for a rule.
// Returns 0, or -1 (cmd untouched) when cmd is null or kind unknown.
// Each kind's reader is in its row of the dispatcher's command table
// (cloud/dispatcher.cpp), which defines this function.
int tag_command_from_texts(const dispatcher_record &rec, uint8_t kind, tag_command *cmd);
