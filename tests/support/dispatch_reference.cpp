// The reference reader of cloud messages. See dispatch_reference.h.
//
// A message is made of texts: the payload, the body (the "msg" string), the
// data text ("{" + the data object's content + "}"), the labelConfig text
// and one text per lights entry. Each field is read from its text with a
// text-form reader, which parses the text again. The checks that refuse a
// text (not exactly one JSON object) are those of the station.
#include "tests/support/dispatch_reference.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/counters.h"
#include "base/json_utils.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/station_commands.h"
#include "cloud/tag_command.h"
#include "cloud/uplink_messages.h"
#include "link/serial_frames.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "tests/support/dispatcher_names.h"
#include "tests/support/json_text.h"

namespace {

// The payload's "messageId" into dst (size bytes): a JSON string up to a
// zero byte in it ("\u0000" ends the id as it ends every station text); any
// other member as the text-form reader takes it; empty when absent.
void reference_message_id(const char *payload, char *dst, size_t size) {
  memset(dst, 0, size);
  json_object *tree = json_tokener_parse(payload);
  json_object *member = nullptr;
  if (tree != nullptr && json_object_object_get_ex(tree, "messageId", &member) &&
      json_object_is_type(member, json_type_string)) {
    (void)snprintf(dst, size, "%s", json_object_get_string(member));
    json_object_put(tree);
    return;
  }
  json_object_put(tree);
  (void)get_string_from_json_string_by_key_unescape(payload, "messageId", dst,
                                                    static_cast<int>(size));
}

// The dispatcher's record, which the reference reads into as the station
// does (through the owner's test seam), under the names the station uses.

constexpr int kTextSize = 1024;  // payload, body, data text, labelConfig text
// Room for 127 characters and the terminator. The braces take two of them, so entry content of up
// to 125 characters still fits in full once wrapped.
constexpr int kEntrySize = 128;  // one lights entry

// Empty content becomes "{}", which parses as an object, so a caller that must tell missing from
// present has to test the content itself. Content that is too long loses its closing brace:
// snprintf cuts it and still returns a positive length, so that case does not reach the branch
// below.
void wrap_in_braces(char *dst, size_t size, const char *text) {
  if (snprintf(dst, size, "{%s}", text) < 0)
    dst[0] = '\0';
}

void reply(const char *message_id, const char *result, int success, dispatch_outcome *out) {
  mqtt_service_reply(station_serial(), message_id, result, success, g_settings.product_id);
  if (out != nullptr) {
    (void)snprintf(out->reply, sizeof out->reply, "%s", result);
    (void)snprintf(out->reply_id, sizeof out->reply_id, "%s", message_id);
    out->success = success;
  }
}

bool is_object(const char *text) {
  json_guard tree(json_parse_object_strict(text));
  return tree != nullptr;
}

void read_field(const char *text, const char *key, char *dst, int size) {
  (void)get_string_from_json_string_by_key_unescape(text, key, dst, size);
  station_log("%s:%s\n", key, dst);
}

#define READ_FIELD(text, key, field) \
  read_field((text), key, mqtt_parm.field, sizeof mqtt_parm.field)

void read_light_fields(const char *data) {
  READ_FIELD(data, "color", color);
  READ_FIELD(data, "sound", sound);
  READ_FIELD(data, "flash", flash);
  READ_FIELD(data, "flashInterval", flash_interval);
  READ_FIELD(data, "lightDuration", light_duration);
}

// Reply "ok", take the gate, make `kind` the pending one (after every write
// to mqtt_parm and the slots).
void accept_tag_command(uint8_t kind, dispatch_outcome *out) {
  reply(mqtt_parm.message_id, "ok", 1, out);
  module_gate_take();
  transmit_flag_set_for_tests(&transmit_flags::pending, kind);
}

// A head frame's command: only the light-on head reads a field (the count).
tag_command head_of(uint8_t kind) {
  tag_command cmd{};
  cmd.kind = kind;
  cmd.lightsn_num = lightsn_num.load();
  return cmd;
}

// Counts head frames attempted, not frames known to have gone out: the callers count without
// regard to the result of the send.
void count_frame(dispatch_outcome *out) {
  if (out != nullptr)
    ++out->frames;
}

// i must be 0 to 4; there is no check here, so callers keep the bound.
char *tag_slot(int i) {
  static char *const kSlots[5] = {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5};
  return kSlots[i];
}

void handle_light_on(const char *data, dispatch_outcome *out) {
  station_log("3015 light on\n");
  READ_FIELD(data, "scene", scene);
  READ_FIELD(data, "lights", lights);
  mqtt_parm.lights_count = 0;
  (void)get_size_from_json_string_array_by_key(data, "lights", &mqtt_parm.lights_count);
  station_log("lights size = %d\n", mqtt_parm.lights_count);
  lightsn_num.store(mqtt_parm.lights_count);
  for (int i = 0; i < mqtt_parm.lights_count; ++i) {
    char entry[kEntrySize] = {};
    char wrapped[kEntrySize] = {};
    (void)get_string_from_json_string_array_by_key(data, "lights", entry, sizeof entry, i);
    wrap_in_braces(wrapped, sizeof wrapped, entry);
    memset(mqtt_parm.sn, 0, sizeof mqtt_parm.sn);
    READ_FIELD(wrapped, "sn", sn);
    if (i < 5) {
      char *slot = tag_slot(i);
      memset(slot, 0, sizeof lightsn1);
      (void)snprintf(slot, sizeof lightsn1, "%.8s", mqtt_parm.sn);
    }
  }
  read_light_fields(data);
  if (dispatcher_light_enable() == 1 && mqtt_parm.lights_count > 0) {
    accept_tag_command(TAG_CMD_LIGHT_ON, out);
    (void)transmit_head_sent(
        uart_data_send_head_lighton(uart_line_port(LINE_SEND), head_of(TAG_CMD_LIGHT_ON)));
    count_frame(out);
  } else {
    reply(mqtt_parm.message_id, "light disabled or sn is null", 0, out);
  }
}

void handle_label_update(const char *data, dispatch_outcome *out) {
  station_log("3022 updata lable\n");
  READ_FIELD(data, "label1", label1);
  READ_FIELD(data, "label2", label2);
  READ_FIELD(data, "label3", label3);
  memset(mqtt_parm.sn, 0, sizeof mqtt_parm.sn);
  READ_FIELD(data, "sn", sn);
  if (mqtt_parm.sn[0] != '\0') {
    accept_tag_command(TAG_CMD_LABEL, out);
    (void)transmit_head_sent(
        uart_data_send_head_label(uart_line_port(LINE_SEND), head_of(TAG_CMD_LABEL)));
    count_frame(out);
  } else {
    reply(mqtt_parm.message_id, "sn is empty", 0, out);
  }
}

void handle_light_on_by_rule(const char *data, dispatch_outcome *out) {
  station_log("3023 light on by rule\n");
  char config[kTextSize] = {};
  char config_text[kTextSize] = {};
  (void)get_string_from_json_string_by_key_unescape(data, "labelConfig", config, sizeof config);
  wrap_in_braces(config_text, sizeof config_text, config);
  station_log("msg_labelconfig:%s\n", config_text);
  // A labelConfig that is present but not an object is read as missing.
  const bool config_ok = config[0] != '\0' && is_object(config_text);
  const char *rules = config_ok ? config_text : "";
  READ_FIELD(rules, "label1", label1);
  READ_FIELD(rules, "label2", label2);
  READ_FIELD(rules, "label3", label3);
  READ_FIELD(rules, "label1Rule", label1_rule);
  READ_FIELD(rules, "label2Rule", label2_rule);
  READ_FIELD(rules, "label3Rule", label3_rule);
  read_light_fields(data);
  if (config_ok) {
    accept_tag_command(TAG_CMD_RULE, out);
    (void)transmit_head_sent(
        uart_data_send_head_lightonrule(uart_line_port(LINE_SEND), head_of(TAG_CMD_RULE)));
    count_frame(out);
  } else {
    reply(mqtt_parm.message_id, "labelconfig is empty", 0, out);
  }
}

int handle_broadcast(const char *data, dispatch_outcome *out) {
  station_log("3027 All light on/off 广播点亮\n");
  if (data[0] == '\0') {
    counters_drop(DROP_BAD_DATA, mqtt_parm.message_id);
    station_log("3027 data is not a JSON object, dropped\n");
    return -1;
  }
  read_light_fields(data);
  if (dispatcher_light_enable() == 0) {
    reply(mqtt_parm.message_id, "light disabled", 0, out);
    return 0;
  }
  reply(mqtt_parm.message_id, "ok", 1, out);
  for (int i = 0; i < 5; ++i)
    memset(tag_slot(i), 0, sizeof lightsn1);
  (void)snprintf(mqtt_parm.label1_rule, sizeof mqtt_parm.label1_rule, "04");
  (void)snprintf(mqtt_parm.label2_rule, sizeof mqtt_parm.label2_rule, "04");
  (void)snprintf(mqtt_parm.label3_rule, sizeof mqtt_parm.label3_rule, "03");
  (void)snprintf(mqtt_parm.label3, sizeof mqtt_parm.label3, "386cd300");
  module_gate_take();
  transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_BROADCAST);
  station_log("Broadcasting light on command\n");
  const tag_command head = head_of(TAG_CMD_BROADCAST);
  int rc = transmit_head_sent(uart_data_send_head_lightonrule(uart_line_port(LINE_SEND), head));
  count_frame(out);
  if (rc != 0)
    return 0;
  log_hold_end();
  pause_us(100000);
  station_log("Sending second broadcast\n");
  (void)uart_data_send_head_lightonrule(uart_line_port(LINE_SEND), head);
  count_frame(out);
  return 0;
}

void handle_search(const char *data) {
  station_log("5005 cloud search light\n");
  transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_NONE);
  READ_FIELD(data, "scene", scene);
  READ_FIELD(data, "timeout", timeout);
  tag_search_set_for_tests(&tag_search_state::window_s,
                           search_timeout_bound(text_leading_int(mqtt_parm.timeout)));
  station_log("searchTimeOut:%d\n", tag_search_get().window_s);
  tag_search_set_for_tests(&tag_search_state::window_start_s,
                           static_cast<int32_t>(clock_epoch_s()));
  station_log("searchTimeOld:%d\n", tag_search_get().window_start_s);
  tag_search_set_for_tests(&tag_search_state::window_open, 1);
}

// The data text of the body into dst: "{content}" when data is an object,
// "{}" when data is absent or null, the empty text when data is of another
// kind or its text is not exactly one object.
void data_text(const char *body, json_object *body_tree, char *dst, int size) {
  char content[kTextSize] = {};
  (void)get_string_from_json_string_by_key_unescape(body, "data", content, sizeof content);
  wrap_in_braces(dst, static_cast<size_t>(size), content);
  station_log("msg_data:%s\n", dst);
  json_object *member = nullptr;
  // json-c represents a JSON null as a null pointer, so a member that is found but null counts as
  // absent here.
  bool present = json_object_object_get_ex(body_tree, "data", &member) && member != nullptr;
  bool ok = false;
  // The kind is taken from the tree because the text can mislead: a data string holding "a":1
  // would wrap to {"a":1} and pass as an object. body_tree must be the tree parsed from this same
  // body.
  if (!present || json_object_is_type(member, json_type_object))
    ok = is_object(dst);
  if (!ok) {
    station_log("msg_data is not a JSON object\n");
    dst[0] = '\0';
  }
}

}  // namespace

int dispatch_message_text_form(const char *input, dispatch_outcome *out) {
  if (out != nullptr)
    memset(out, 0, sizeof *out);
  if (input == nullptr)
    return -1;
  log_hold_scope hold;
  char payload[kTextSize] = {};
  (void)snprintf(payload, sizeof payload, "%s", input);
  station_log("payload:%s\n", payload);
  if (!is_object(payload)) {
    counters_drop(DROP_NOT_JSON, "");
    station_log("payload is not a JSON object, dropped\n");
    return -1;
  }

  char whole_id[kTextSize] = {};
  reference_message_id(payload, whole_id, sizeof whole_id);
  char id[sizeof mqtt_parm.message_id] = {};
  size_t id_len = strlen(whole_id);
  if (id_len >= sizeof id) {
    station_log("messageId of %zu bytes is longer than %zu, refused\n", id_len, sizeof id - 1);
    size_t cut = sizeof id - 1;
    while (cut > 0 && (static_cast<unsigned char>(whole_id[cut]) & 0xC0) == 0x80)
      --cut;
    memcpy(id, whole_id, cut);
    command_log_begin("", id);
    reply(id, "messageId too long", 0, out);
    return 0;
  }
  memcpy(id, whole_id, id_len + 1);
  if (tag_search_get().window_open != 0) {
    command_log_begin("", id);
    reply(id, "search busy", 0, out);
    return 0;
  }
  // The command's id is the one just read: empty when the message has
  // none, never the previous command's.
  memcpy(mqtt_parm.message_id, id, sizeof mqtt_parm.message_id);
  station_log("messageId:%s\n", mqtt_parm.message_id);
  READ_FIELD(payload, "deviceId", device_id);
  (void)get_int_from_json_string_by_key(payload, "timestamp", &mqtt_parm.timestamp);
  station_log("timestamp:%d\n", mqtt_parm.timestamp);

  char body[kTextSize] = {};
  int body_rc = get_string_from_json_string_by_key_unescape(payload, "msg", body, sizeof body);
  station_log("msg_body:%s\n", body);
  json_guard body_tree(body_rc == 0 ? json_parse_object_strict(body) : nullptr);
  if (body_tree == nullptr) {
    counters_drop(DROP_NO_MSG, mqtt_parm.message_id);
    station_log("msg is missing or not a JSON object, dropped\n");
    return -1;
  }
  if (get_string_from_json_string_by_key_unescape(body, "msgType", mqtt_parm.msg_type,
                                                  sizeof mqtt_parm.msg_type) != 0) {
    station_log("msgType:%s\n", mqtt_parm.msg_type);
    counters_drop(DROP_NO_MSGTYPE, mqtt_parm.message_id);
    station_log("msgType is missing, dropped\n");
    return -1;
  }
  station_log("msgType:%s\n", mqtt_parm.msg_type);
  command_log_begin(mqtt_parm.msg_type, mqtt_parm.message_id);

  char data[kTextSize] = {};
  data_text(body, body_tree.get(), data, sizeof data);

  const char *type = mqtt_parm.msg_type;
  if (strcmp(type, "5005") == 0) {
    handle_search(data);
    return 0;
  }
  if (strcmp(type, "3015") == 0) {
    handle_light_on(data, out);
    return 0;
  }
  if (strcmp(type, "3022") == 0) {
    handle_label_update(data, out);
    return 0;
  }
  if (strcmp(type, "3023") == 0) {
    handle_light_on_by_rule(data, out);
    return 0;
  }
  if (strcmp(type, "3027") == 0)
    return handle_broadcast(data, out);
  log_hold_end();
  json_doc parsed = json_doc_parse(data);
  json_guard parsed_tree(parsed.tree);
  if (dispatch_station_command(type, &parsed, &mqtt_parm) != 0)
    return 0;
  counters_drop(DROP_UNKNOWN_TYPE, mqtt_parm.message_id);
  station_log("msgType %s not handled, dropped\n", type);
  return -1;
}

int reference_send_lighton_payload(uart_port *port) {
  tag_command cmd{};
  cmd.colour = colour_byte(mqtt_parm.color, mqtt_parm.sound, mqtt_parm.flash);
  cmd.flash_interval = static_cast<uint16_t>(text_decimal_value(mqtt_parm.flash_interval));
  cmd.light_duration = static_cast<uint16_t>(text_decimal_value(mqtt_parm.light_duration));
  const char *const slots[5] = {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5};
  for (int i = 0; i < 5; ++i)
    cmd.lightsn[i] = text_hex_value(slots[i]);
  cmd.lightsn_num = lightsn_num.load();
  return uart_data_send_lighton(port, cmd);
}

int reference_send_rule_payload(uart_port *port) {
  tag_command cmd{};
  cmd.colour = colour_byte(mqtt_parm.color, mqtt_parm.sound, mqtt_parm.flash);
  cmd.label1 = static_cast<uint8_t>(text_decimal_value(mqtt_parm.label1));
  cmd.label2 = static_cast<uint16_t>(text_hex_value(mqtt_parm.label2));
  cmd.label3 = text_hex_value(mqtt_parm.label3);
  cmd.label1_rule = static_cast<uint8_t>(text_decimal_value(mqtt_parm.label1_rule));
  cmd.label2_rule = static_cast<uint8_t>(text_decimal_value(mqtt_parm.label2_rule));
  cmd.label3_rule = static_cast<uint8_t>(text_decimal_value(mqtt_parm.label3_rule));
  cmd.flash_interval = static_cast<uint16_t>(text_hex_value(mqtt_parm.flash_interval));
  cmd.light_duration = static_cast<uint16_t>(text_hex_value(mqtt_parm.light_duration));
  return uart_data_send_light_rule(port, cmd);
}

int reference_send_label_payload(uart_port *port) {
  tag_command cmd{};
  cmd.sn = text_hex_value(mqtt_parm.sn);
  cmd.label1 = static_cast<uint8_t>(text_decimal_value(mqtt_parm.label1));
  cmd.label2 = static_cast<uint16_t>(text_hex_value(mqtt_parm.label2));
  cmd.label3 = text_hex_value(mqtt_parm.label3);
  return uart_data_send_label(port, cmd);
}

void dispatch_reference_ready(uart_port *port) {
  station_log("ack:%x\n", 0x2323);
  switch (transmit_flags_get().pending) {
    case TAG_CMD_LIGHT_ON:
      (void)reference_send_lighton_payload(port);
      break;
    case TAG_CMD_RULE:
    case TAG_CMD_BROADCAST:
      (void)reference_send_rule_payload(port);
      break;
    case TAG_CMD_LABEL:
      (void)reference_send_label_payload(port);
      break;
    default:
      return;
  }
  transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_NONE);
}
