// Tag commands from the cloud's texts. See tag_command.h.
#include "cloud/tag_command.h"

#include <cstring>

#include "base/bytes.h"
#include "cloud/dispatcher.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of the digits in `base` at the start of text (after white space, a
// sign and, in base 16, a 0x prefix), modulo 2^32. Arithmetic is unsigned
// so that any number of digits only wraps.
uint32_t text_value(const char *text, int base) {
  if (text == nullptr)
    return 0;
  const char *p = text;
  while (is_space(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0) {
    p += 2;
  }
  uint32_t value = 0;
  for (int d = digit_value(*p, base); d >= 0; d = digit_value(*++p, base)) {
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  return negative ? 0u - value : value;
}

uint8_t dec8(const char *text) {
  return static_cast<uint8_t>(text_decimal_value(text));
}
uint16_t dec16(const char *text) {
  return static_cast<uint16_t>(text_decimal_value(text));
}
uint16_t hex16(const char *text) {
  return static_cast<uint16_t>(text_hex_value(text));
}

void read_labels(const mqtt_parm_t &mqtt_parm, tag_command *cmd) {
  cmd->label1 = dec8(mqtt_parm.label1);
  cmd->label2 = hex16(mqtt_parm.label2);
  cmd->label3 = text_hex_value(mqtt_parm.label3);
}

}  // namespace

uint8_t colour_code(const char *color) {
  static const struct {
    const char *text;
    uint8_t code;
  } kCodes[] = {{"1", 4}, {"2", 6}, {"3", 1}, {"4", 2}, {"5", 3}, {"6", 7}, {"7", 5}, {"8", 0}};
  if (color == nullptr)
    return 0;
  for (const auto &c : kCodes) {
    if (strcmp(color, c.text) == 0)
      return c.code;
  }
  return 0;
}

uint8_t colour_byte(const char *color, const char *sound, const char *flash) {
  uint32_t flash_mode = text_decimal_value(flash) & 3u;
  uint32_t sound_bits = text_decimal_value(sound) & 3u;
  return static_cast<uint8_t>(flash_mode * 64u + sound_bits * 16u + colour_code(color));
}

uint32_t text_decimal_value(const char *text) {
  return text_value(text, 10);
}

uint32_t text_hex_value(const char *text) {
  return text_value(text, 16);
}

namespace {

void read_light_on(const dispatcher_record &rec, tag_command *cmd) {
  const mqtt_parm_t &mqtt_parm = rec.mqtt_parm;
  cmd->colour = colour_byte(mqtt_parm.color, mqtt_parm.sound, mqtt_parm.flash);
  cmd->flash_interval = dec16(mqtt_parm.flash_interval);
  cmd->light_duration = dec16(mqtt_parm.light_duration);
  const char *const slots[5] = {rec.lightsn1, rec.lightsn2, rec.lightsn3, rec.lightsn4,
                                rec.lightsn5};
  for (int i = 0; i < 5; ++i)
    cmd->lightsn[i] = text_hex_value(slots[i]);
  cmd->lightsn_num = rec.lightsn_num.load();
}

void read_label(const dispatcher_record &rec, tag_command *cmd) {
  cmd->sn = text_hex_value(rec.mqtt_parm.sn);
  read_labels(rec.mqtt_parm, cmd);
}

// Rule and broadcast.
void read_rule(const dispatcher_record &rec, tag_command *cmd) {
  const mqtt_parm_t &mqtt_parm = rec.mqtt_parm;
  cmd->colour = colour_byte(mqtt_parm.color, mqtt_parm.sound, mqtt_parm.flash);
  read_labels(mqtt_parm, cmd);
  cmd->label1_rule = dec8(mqtt_parm.label1_rule);
  cmd->label2_rule = dec8(mqtt_parm.label2_rule);
  cmd->label3_rule = dec8(mqtt_parm.label3_rule);
  cmd->flash_interval = hex16(mqtt_parm.flash_interval);
  cmd->light_duration = hex16(mqtt_parm.light_duration);
}

// The field reader of each kind, in the order of tag_command_kind (row
// k - 1 is kind k, as in kTagCommands).
using field_reader = void (*)(const dispatcher_record &rec, tag_command *cmd);
constexpr field_reader kFieldReaders[] = {read_light_on, read_label, read_rule, read_rule};
static_assert(sizeof kFieldReaders / sizeof kFieldReaders[0] == TAG_CMD_COUNT - 1,
              "a field reader for every tag command kind");

}  // namespace

int tag_command_from_texts(const dispatcher_record &rec, uint8_t kind, tag_command *cmd) {
  if (cmd == nullptr || tag_command_row_of(kind) == nullptr)
    return -1;
  *cmd = tag_command{};
  cmd->kind = kind;
  kFieldReaders[kind - 1](rec, cmd);
  return 0;
}
