// Cloud command dispatcher: the loop of "mqtt_recv", the envelope, the
// "search busy" refusal, the tag commands and the search command. See
// dispatcher.h for the design.
//
// A message is made of texts: the payload, the body (the "msg" string), the
// data text ("{" + the data object's content + "}"), the labelConfig text
// and one text per lights entry. Each text is parsed once and its fields are
// read from that tree with the doc forms of the field readers, which give
// what the text forms give for the same text (results, cuts, log lines). A
// text made from a member of a tree in hand is not parsed at all when it is
// that member's own serialisation (the usual case: no escapes, no cut); the
// member is read instead. The test support keeps a reference reader that
// reads every field with the text forms, each parse again, and builds the
// payload from the texts when the module asks for it; the differential fuzz
// target holds this file to its outcome, log lines and frames.
//
// The field rules of mqtt_parm hold: a key that is present with a non-null
// value replaces the field (empty when it does not fit), an absent key
// leaves the field as an earlier command left it. A text that is present but
// does not parse as a JSON object is never read leniently: the tag commands
// see it as an empty text, so no frame goes out with an earlier command's
// values.
//
// A tag command, once its fields are read and logged and its reply is out,
// is read from mqtt_parm and the slots into a typed tag_command and handed
// to the link in one call (transmit_tag_command), which sends its head.
#include "cloud/dispatcher.h"

#include <json-c/json.h>
#include <sys/prctl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/counters.h"
#include "base/json_utils.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/pause.h"
#include "base/queue.h"
#include "base/raii.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/station_commands.h"
#include "cloud/tag_command.h"
#include "cloud/uplink_messages.h"
#include "link/tag_events.h"
#include "link/transmit.h"

namespace {

// The dispatcher's state (writer: "mqtt_recv"; light_enabled also start-up
// through dispatcher_set_light_enable).
struct dispatcher_state_t {
  dispatcher_record record{};                  // mqtt_parm, the tag slots, lightsn_num
  std::atomic<uint8_t> light_enabled{1};       // light commands allowed
  std::atomic<int32_t> pass_pause_us{120000};  // pause per pass, microseconds
};

dispatcher_state_t g_dispatcher;

// The station's names for the parts of the record this file works on.
mqtt_parm_t &mqtt_parm = g_dispatcher.record.mqtt_parm;
std::atomic<int32_t> &lightsn_num = g_dispatcher.record.lightsn_num;
std::atomic<uint8_t> &light_enabled = g_dispatcher.light_enabled;

constexpr int kTextSize = 1024;  // payload, body, data text, labelConfig text
constexpr int kEntrySize = 128;  // one lights entry

// Writes "{text}" into dst (size bytes), cut to fit: a cut text no longer
// parses as an object, which is how the readers refuse it.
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

// One text of the message in hand as its fields are read: the text and the
// tree it parses to (borrowed from a larger tree, or owned and released with
// this record). Without a tree, reads fail as the text forms fail on a text
// that does not parse.
struct msg_text {
  explicit msg_text(const char *t) : text(t) {}
  ~msg_text() {
    if (owned != nullptr)
      (void)json_object_put(owned);
  }
  msg_text(const msg_text &) = delete;
  msg_text &operator=(const msg_text &) = delete;

  // Takes `tree` as what the text parses to; `own`: release it with this.
  void use_tree(json_object *tree, bool own) {
    doc = json_doc_of_tree(tree);
    if (own)
      owned = tree;
  }

  const char *text;
  json_doc doc{nullptr, -2};
  json_object *owned = nullptr;
};

int read_string(const msg_text &t, const char *key, char *dst, int size) {
  return get_string_from_json_doc_by_key_unescape(&t.doc, key, dst, size);
}

int read_int(const msg_text &t, const char *key, int32_t *dst) {
  return get_int_from_json_doc_by_key(&t.doc, key, dst);
}

int read_size(const msg_text &t, const char *key, int32_t *dst) {
  return get_size_from_json_doc_array_by_key(&t.doc, key, dst);
}

int read_element(const msg_text &t, const char *key, char *dst, int size, int index) {
  return get_string_from_json_doc_array_by_key(&t.doc, key, dst, size, index);
}

// `member` when text is exactly its serialisation (then parsing text would
// give a tree that reads like member), else null.
json_object *same_tree(const msg_text &t, json_object *member) {
  if (member == nullptr)
    return nullptr;
  const char *serialised = json_object_to_json_string(member);
  return serialised != nullptr && strcmp(serialised, t.text) == 0 ? member : nullptr;
}

// Member `key` of the tree of t, null when none.
json_object *tree_member(const msg_text &t, const char *key) {
  if (t.doc.tree == nullptr)
    return nullptr;
  json_object *member = nullptr;
  return json_object_object_get_ex(t.doc.tree, key, &member) ? member : nullptr;
}

// Reads `key` from `text` into the mqtt_parm field `dst` of `size` bytes and
// logs "key:value".
void read_field(const msg_text &text, const char *key, char *dst, int size) {
  (void)read_string(text, key, dst, size);
  station_log("%s:%s\n", key, dst);
}

#define READ_FIELD(text, key, field) \
  read_field((text), key, mqtt_parm.field, sizeof mqtt_parm.field)

// The shared light fields of "3015", "3023" and "3027". With
// command_fields = fresh a field the command leaves out is empty, as at
// start; by default it keeps an earlier command's text.
void read_light_fields(const msg_text &data) {
  if (g_settings.command_fields == COMMAND_FIELDS_FRESH) {
    mqtt_parm_t &p = mqtt_parm;
    static_assert(sizeof p.color == sizeof p.sound && sizeof p.color == sizeof p.flash &&
                  sizeof p.color == sizeof p.flash_interval &&
                  sizeof p.color == sizeof p.light_duration);
    for (char *field : {p.color, p.sound, p.flash, p.flash_interval, p.light_duration})
      memset(field, 0, sizeof p.color);
  }
  READ_FIELD(data, "color", color);
  READ_FIELD(data, "sound", sound);
  READ_FIELD(data, "flash", flash);
  READ_FIELD(data, "flashInterval", flash_interval);
  READ_FIELD(data, "lightDuration", light_duration);
}

// Reads the typed command of `kind` from mqtt_parm and the slots as they
// stand and hands it to the link, which takes the gate and sends the head
// frame(s); counts them into out.
void hand_over(uint8_t kind, dispatch_outcome *out) {
  tag_command cmd{};
  (void)tag_command_from_texts(g_dispatcher.record, kind, &cmd);
  int heads = transmit_tag_command(&cmd);
  if (out != nullptr && heads > 0)
    out->frames += heads;
}

// Accepts a tag command whose fields are all read: reply "ok", then the
// hand-over.
void accept_tag_command(uint8_t kind, dispatch_outcome *out) {
  reply(mqtt_parm.message_id, "ok", 1, out);
  hand_over(kind, out);
}

char *tag_slot(int i) {
  dispatcher_record &r = g_dispatcher.record;
  char *const slots[5] = {r.lightsn1, r.lightsn2, r.lightsn3, r.lightsn4, r.lightsn5};
  return slots[i];
}

int handle_light_on(const msg_text &data, dispatch_outcome *out) {
  station_log("3015 light on\n");
  READ_FIELD(data, "scene", scene);
  READ_FIELD(data, "lights", lights);
  mqtt_parm.lights_count = 0;
  (void)read_size(data, "lights", &mqtt_parm.lights_count);
  station_log("lights size = %d\n", mqtt_parm.lights_count);
  lightsn_num.store(mqtt_parm.lights_count);
  json_object *lights = tree_member(data, "lights");
  for (int i = 0; i < mqtt_parm.lights_count; ++i) {
    char entry[kEntrySize] = {};
    char wrapped[kEntrySize] = {};
    (void)read_element(data, "lights", entry, sizeof entry, i);
    wrap_in_braces(wrapped, sizeof wrapped, entry);
    msg_text entry_text(wrapped);
    json_object *element =
        lights != nullptr ? json_object_array_get_idx(lights, static_cast<size_t>(i)) : nullptr;
    json_object *same = same_tree(entry_text, element);
    if (same != nullptr) {
      entry_text.use_tree(same, false);
    } else {
      json_doc parsed = json_doc_parse(wrapped);  // leniently, as the text form parses
      entry_text.use_tree(parsed.tree, true);
    }
    memset(mqtt_parm.sn, 0, sizeof mqtt_parm.sn);
    READ_FIELD(entry_text, "sn", sn);
    if (i < 5) {
      char *slot = tag_slot(i);
      memset(slot, 0, kTagSlotSize);
      (void)snprintf(slot, kTagSlotSize, "%.8s", mqtt_parm.sn);
    }
  }
  read_light_fields(data);
  if (light_enabled.load() == 1 && mqtt_parm.lights_count > 0) {
    accept_tag_command(TAG_CMD_LIGHT_ON, out);
  } else {
    reply(mqtt_parm.message_id, "light disabled or sn is null", 0, out);
  }
  return 0;
}

int handle_label_update(const msg_text &data, dispatch_outcome *out) {
  station_log("3022 updata lable\n");
  READ_FIELD(data, "label1", label1);
  READ_FIELD(data, "label2", label2);
  READ_FIELD(data, "label3", label3);
  memset(mqtt_parm.sn, 0, sizeof mqtt_parm.sn);
  READ_FIELD(data, "sn", sn);
  if (mqtt_parm.sn[0] != '\0') {
    accept_tag_command(TAG_CMD_LABEL, out);
  } else {
    reply(mqtt_parm.message_id, "sn is empty", 0, out);
  }
  return 0;
}

int handle_light_on_by_rule(const msg_text &data, dispatch_outcome *out) {
  station_log("3023 light on by rule\n");
  char config[kTextSize] = {};
  char config_text[kTextSize] = {};
  (void)read_string(data, "labelConfig", config, sizeof config);
  wrap_in_braces(config_text, sizeof config_text, config);
  station_log("msg_labelconfig:%s\n", config_text);
  // A labelConfig that is present but does not parse as an object is
  // treated as missing: its rules must not come from an earlier command.
  msg_text rules(config_text);
  bool config_ok = false;
  if (config[0] != '\0') {
    json_object *tree = same_tree(rules, tree_member(data, "labelConfig"));
    bool own = tree == nullptr;
    if (own)
      tree = json_parse_object_strict(config_text);
    config_ok = tree != nullptr;
    rules.use_tree(tree, own);
  }
  if (!config_ok)
    rules.text = "";
  READ_FIELD(rules, "label1", label1);
  READ_FIELD(rules, "label2", label2);
  READ_FIELD(rules, "label3", label3);
  READ_FIELD(rules, "label1Rule", label1_rule);
  READ_FIELD(rules, "label2Rule", label2_rule);
  READ_FIELD(rules, "label3Rule", label3_rule);
  read_light_fields(data);
  if (config_ok) {
    accept_tag_command(TAG_CMD_RULE, out);
  } else {
    reply(mqtt_parm.message_id, "labelconfig is empty", 0, out);
  }
  return 0;
}

// Returns -1 when the message was dropped (data text not an object).
int handle_broadcast(const msg_text &data, dispatch_outcome *out) {
  station_log("3027 All light on/off 广播点亮\n");
  if (data.text[0] == '\0') {
    counters_drop(DROP_BAD_DATA, mqtt_parm.message_id);
    station_log("3027 data is not a JSON object, dropped\n");
    return -1;
  }
  read_light_fields(data);
  if (light_enabled.load() == 0) {
    reply(mqtt_parm.message_id, "light disabled", 0, out);
    return 0;
  }
  // The fixed rule of a broadcast; label1 and label2 keep their texts.
  // The reply goes out before the record is rewritten, as it always has.
  reply(mqtt_parm.message_id, "ok", 1, out);
  for (int i = 0; i < 5; ++i)
    memset(tag_slot(i), 0, kTagSlotSize);
  (void)snprintf(mqtt_parm.label1_rule, sizeof mqtt_parm.label1_rule, "04");
  (void)snprintf(mqtt_parm.label2_rule, sizeof mqtt_parm.label2_rule, "04");
  (void)snprintf(mqtt_parm.label3_rule, sizeof mqtt_parm.label3_rule, "03");
  (void)snprintf(mqtt_parm.label3, sizeof mqtt_parm.label3, "386cd300");
  hand_over(TAG_CMD_BROADCAST, out);
  return 0;
}

int handle_search(const msg_text &data, dispatch_outcome *) {
  station_log("5005 cloud search light\n");
  transmit_clear_pending();
  READ_FIELD(data, "scene", scene);
  READ_FIELD(data, "timeout", timeout);
  const int32_t timeout_s = search_timeout_bound(text_leading_int(mqtt_parm.timeout));
  station_log("searchTimeOut:%d\n", timeout_s);
  const auto start_s = static_cast<int32_t>(clock_epoch_s());
  station_log("searchTimeOld:%d\n", start_s);
  tag_search_open(timeout_s, start_s);
  return 0;
}

// ---- The typed fields of a tag command, read from the record's texts ----

uint8_t dec8(const char *text) {
  return static_cast<uint8_t>(text_decimal_value(text));
}
uint16_t dec16(const char *text) {
  return static_cast<uint16_t>(text_decimal_value(text));
}
uint16_t hex16(const char *text) {
  return static_cast<uint16_t>(text_hex_value(text));
}

void read_labels(const mqtt_parm_t &parm, tag_command *cmd) {
  cmd->label1 = dec8(parm.label1);
  cmd->label2 = hex16(parm.label2);
  cmd->label3 = text_hex_value(parm.label3);
}

void read_light_on(const dispatcher_record &rec, tag_command *cmd) {
  const mqtt_parm_t &parm = rec.mqtt_parm;
  cmd->colour = colour_byte(parm.color, parm.sound, parm.flash);
  cmd->flash_interval = dec16(parm.flash_interval);
  cmd->light_duration = dec16(parm.light_duration);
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
  const mqtt_parm_t &parm = rec.mqtt_parm;
  cmd->colour = colour_byte(parm.color, parm.sound, parm.flash);
  read_labels(parm, cmd);
  cmd->label1_rule = dec8(parm.label1_rule);
  cmd->label2_rule = dec8(parm.label2_rule);
  cmd->label3_rule = dec8(parm.label3_rule);
  cmd->flash_interval = hex16(parm.flash_interval);
  cmd->light_duration = hex16(parm.light_duration);
}

// ---- The commands ----

// The commands the dispatcher runs itself; every other type goes to the
// station commands. Each handler returns 0, or -1 when it dropped the
// message. A tag command's row also names its kind (its row of
// kTagCommands, which gives the msg_type and the frames) and the reader of
// its typed fields: the cloud's side of a tag command is this one row.
struct command_row {
  const char *msg_type;
  int (*handle)(const msg_text &data, dispatch_outcome *out);
  uint8_t kind;  // TAG_CMD_NONE: not a tag command
  void (*read_fields)(const dispatcher_record &rec, tag_command *cmd);  // tag commands only
};

constexpr command_row tag_row(uint8_t kind, int (*handle)(const msg_text &, dispatch_outcome *),
                              void (*read_fields)(const dispatcher_record &, tag_command *)) {
  return {tag_command_row_of(kind)->msg_type, handle, kind, read_fields};
}

constexpr command_row kCommands[] = {
    {"5005", handle_search, TAG_CMD_NONE, nullptr},
    tag_row(TAG_CMD_LIGHT_ON, handle_light_on, read_light_on),
    tag_row(TAG_CMD_LABEL, handle_label_update, read_label),
    tag_row(TAG_CMD_RULE, handle_light_on_by_rule, read_rule),
    tag_row(TAG_CMD_BROADCAST, handle_broadcast, read_rule),
};

// The row of a tag command kind, null for none.
constexpr const command_row *command_of_kind(uint8_t kind) {
  for (const command_row &row : kCommands) {
    if (kind != TAG_CMD_NONE && row.kind == kind)
      return &row;
  }
  return nullptr;
}

constexpr bool every_tag_command_has_a_row() {
  for (const tag_command_row &link_row : kTagCommands) {
    const command_row *row = command_of_kind(link_row.kind);
    if (row == nullptr || row->read_fields == nullptr)
      return false;
  }
  return true;
}
static_assert(every_tag_command_has_a_row(),
              "a row with a field reader for every tag command of kTagCommands");

const command_row *command_of(const char *type) {
  for (const command_row &row : kCommands) {
    if (strcmp(type, row.msg_type) == 0)
      return &row;
  }
  return nullptr;
}

// Makes the data text of the message body into `dst` as the commands read
// it and gives `data` its tree: "{content}" when data is an object, "{}"
// when data is absent or null, the empty text (no tree) when data is of
// another kind or its text does not parse as an object.
void data_text(const msg_text &body, json_object *body_tree, char *dst, int size, msg_text &data) {
  char content[kTextSize] = {};
  (void)read_string(body, "data", content, sizeof content);
  wrap_in_braces(dst, static_cast<size_t>(size), content);
  station_log("msg_data:%s\n", dst);
  json_object *member = nullptr;
  bool present = json_object_object_get_ex(body_tree, "data", &member) && member != nullptr;
  json_object *tree = nullptr;
  bool own = true;
  if (!present) {
    tree = json_parse_object_strict(dst);
  } else if (json_object_is_type(member, json_type_object)) {
    tree = same_tree(data, member);
    own = tree == nullptr;
    if (own)
      tree = json_parse_object_strict(dst);
  }
  data.use_tree(tree, own);
  if (tree == nullptr) {
    station_log("msg_data is not a JSON object\n");
    dst[0] = '\0';
  }
}

// The message's "messageId" into dst (size bytes): a JSON string as it
// decodes, up to a zero byte ("\u0000") in it, which ends the id as it
// ends every text of the station; any other member as the string reader
// takes it. Empty when absent.
void read_message_id(const msg_text &payload, char *dst, size_t size) {
  memset(dst, 0, size);
  json_object *member = tree_member(payload, "messageId");
  if (member != nullptr && json_object_is_type(member, json_type_string)) {
    const char *text = json_object_get_string(member);
    (void)snprintf(dst, size, "%s", text != nullptr ? text : "");
    return;
  }
  (void)read_string(payload, "messageId", dst, static_cast<int>(size));
}

// Takes the message's "messageId" into mqtt_parm and logs it. True when the
// message was answered here instead (an id too long to echo, or a search
// window open) and its handling ends; mqtt_parm then keeps its earlier id.
bool take_message_id(const msg_text &payload, dispatch_outcome *out) {
  // Read whole first (any id fits the payload's size), so that an id too
  // long to echo is told from a missing one.
  char whole_id[kTextSize] = {};
  read_message_id(payload, whole_id, sizeof whole_id);
  char id[sizeof mqtt_parm.message_id] = {};
  size_t id_len = strlen(whole_id);
  if (id_len >= sizeof id) {
    // Refused before anything else is read: mqtt_parm (and with it an
    // open search window's id) stays as it was.
    station_log("messageId of %zu bytes is longer than %zu, refused\n", id_len, sizeof id - 1);
    size_t cut = sizeof id - 1;
    while (cut > 0 && (static_cast<unsigned char>(whole_id[cut]) & 0xC0) == 0x80)
      --cut;  // no part of a UTF-8 sequence
    memcpy(id, whole_id, cut);
    command_log_begin("", id);
    reply(id, "messageId too long", 0, out);
    return true;
  }
  memcpy(id, whole_id, id_len + 1);
  if (tag_search_is_open()) {
    // mqtt_parm.message_id keeps the search command's id for its report.
    command_log_begin("", id);
    reply(id, "search busy", 0, out);
    return true;
  }
  memcpy(mqtt_parm.message_id, id, sizeof mqtt_parm.message_id);
  station_log("messageId:%s\n", mqtt_parm.message_id);
  return false;
}

// Handles one message; see dispatch_message.
int dispatch(const char *input, dispatch_outcome *out) {
  if (out != nullptr)
    memset(out, 0, sizeof *out);
  if (input == nullptr)
    return -1;
  // A message's lines wait until its reply and head frame are out; the
  // station commands end the hold before they are handled (below).
  log_hold_scope hold;
  char payload_buf[kTextSize] = {};
  (void)snprintf(payload_buf, sizeof payload_buf, "%s", input);
  station_log("payload:%s\n", payload_buf);
  msg_text payload(payload_buf);
  payload.use_tree(json_parse_object_strict(payload_buf), true);
  if (payload.doc.tree == nullptr) {
    counters_drop(DROP_NOT_JSON, "");
    station_log("payload is not a JSON object, dropped\n");
    return -1;
  }

  if (take_message_id(payload, out))
    return 0;
  READ_FIELD(payload, "deviceId", device_id);
  (void)read_int(payload, "timestamp", &mqtt_parm.timestamp);
  station_log("timestamp:%d\n", mqtt_parm.timestamp);

  char body_buf[kTextSize] = {};
  int body_rc = read_string(payload, "msg", body_buf, sizeof body_buf);
  station_log("msg_body:%s\n", body_buf);
  msg_text body(body_buf);
  body.use_tree(body_rc == 0 ? json_parse_object_strict(body_buf) : nullptr, true);
  if (body.doc.tree == nullptr) {
    counters_drop(DROP_NO_MSG, mqtt_parm.message_id);
    station_log("msg is missing or not a JSON object, dropped\n");
    return -1;
  }
  if (read_string(body, "msgType", mqtt_parm.msg_type, sizeof mqtt_parm.msg_type) != 0) {
    station_log("msgType:%s\n", mqtt_parm.msg_type);
    counters_drop(DROP_NO_MSGTYPE, mqtt_parm.message_id);
    station_log("msgType is missing, dropped\n");
    return -1;
  }
  station_log("msgType:%s\n", mqtt_parm.msg_type);
  command_log_begin(mqtt_parm.msg_type, mqtt_parm.message_id);

  char data_buf[kTextSize] = {};
  msg_text data(data_buf);
  data_text(body, body.doc.tree, data_buf, sizeof data_buf, data);

  const char *type = mqtt_parm.msg_type;
  if (const command_row *row = command_of(type); row != nullptr)
    return row->handle(data, out);
  // Station commands may wait for a download, a child process or a
  // reboot: their lines go out as they come.
  log_hold_end();
  if (dispatch_station_command(type, &data.doc, &mqtt_parm) != 0)
    return 0;
  counters_drop(DROP_UNKNOWN_TYPE, mqtt_parm.message_id);
  station_log("msgType %s not handled, dropped\n", type);
  return -1;
}

// Reads what a retained delivery names, for its log line and refusal:
// the msg_type into type ("?" when it cannot be read) and the message_id into
// id; returns true when the id can be echoed (present and short enough).
bool retained_names(const char *input, char *type, size_t type_size, char *id, size_t id_size) {
  (void)snprintf(type, type_size, "?");
  id[0] = '\0';
  char payload_buf[kTextSize] = {};
  (void)snprintf(payload_buf, sizeof payload_buf, "%s", input);
  msg_text payload(payload_buf);
  payload.use_tree(json_parse_object_strict(payload_buf), true);
  if (payload.doc.tree == nullptr)
    return false;
  char body_buf[kTextSize] = {};
  if (read_string(payload, "msg", body_buf, sizeof body_buf) == 0) {
    msg_text body(body_buf);
    body.use_tree(json_parse_object_strict(body_buf), true);
    char msg_type[sizeof mqtt_parm.msg_type] = {};
    if (body.doc.tree != nullptr && read_string(body, "msgType", msg_type, sizeof msg_type) == 0) {
      (void)snprintf(type, type_size, "%s", msg_type);
    }
  }
  if (tree_member(payload, "messageId") == nullptr)
    return false;
  char whole_id[kTextSize] = {};
  read_message_id(payload, whole_id, sizeof whole_id);
  const size_t len = strlen(whole_id);
  if (len >= id_size)
    return false;
  memcpy(id, whole_id, len + 1);
  return true;
}

}  // namespace

int dispatcher_refuse_retained(const char *payload) {
  if (payload == nullptr)
    return 0;
  count_add(g_counters.commands_retained);
  char type[sizeof mqtt_parm.msg_type] = {};
  char id[sizeof mqtt_parm.message_id] = {};
  const bool answer = retained_names(payload, type, sizeof type, id, sizeof id);
  station_log("retained command not run: %s messageId %s\n", type, id);
  if (!answer)
    return 0;
  command_log_begin(strcmp(type, "?") == 0 ? "" : type, id);
  mqtt_service_reply(station_serial(), id, kRetainedRefusal, 0, g_settings.product_id);
  return 1;
}

int tag_command_from_texts(const dispatcher_record &rec, uint8_t kind, tag_command *cmd) {
  const command_row *row = command_of_kind(kind);
  if (cmd == nullptr || row == nullptr)
    return -1;
  *cmd = tag_command{};
  cmd->kind = kind;
  row->read_fields(rec, cmd);
  return 0;
}

const dispatcher_record *dispatcher_state() {
  return &g_dispatcher.record;
}

dispatcher_record *dispatcher_state_for_tests() {
  return &g_dispatcher.record;
}

uint8_t dispatcher_light_enable() {
  return g_dispatcher.light_enabled.load();
}

void dispatcher_set_light_enable(uint8_t enable) {
  g_dispatcher.light_enabled.store(enable);
}

void dispatcher_reset_for_tests() {
  dispatcher_record &r = g_dispatcher.record;
  memset(&r.mqtt_parm, 0, sizeof r.mqtt_parm);
  for (char *slot : {r.lightsn1, r.lightsn2, r.lightsn3, r.lightsn4, r.lightsn5})
    memset(slot, 0, kTagSlotSize);
  r.lightsn_num.store(0);
  g_dispatcher.light_enabled.store(1);
}

void dispatcher_set_pause_for_tests(int32_t us) {
  g_dispatcher.pass_pause_us.store(us);
}

int32_t search_timeout_bound(int32_t seconds) {
  int32_t bounded = seconds;
  if (bounded > kSearchTimeoutMax)
    bounded = kSearchTimeoutMax;
  if (bounded < 0)
    bounded = 0;
  if (bounded != seconds)
    station_log("search timeout %d cut to %d s\n", seconds, bounded);
  return bounded;
}

bool text_is_json_object(const char *text) {
  json_guard obj(json_parse_object_strict(text));
  return obj != nullptr;
}

int dispatch_message(const char *payload, dispatch_outcome *out) {
  return dispatch(payload, out);
}

void *thread_mqtt_recv(void *) {
  (void)prctl(PR_SET_NAME, "mqtt_recv", 0, 0, 0);
  static char block[kTextSize];
  for (;;) {
    if (!module_gate_is_open()) {
      (void)transmit_check_gate_timeout(monotonic_ms());
      pause_us(g_dispatcher.pass_pause_us.load());
      continue;
    }
    memset(block, 0, sizeof block);
    if (queue_message_get(block) != 0) {
      pause_us(g_dispatcher.pass_pause_us.load());
      continue;
    }
    block[kTextSize - 1] = '\0';
    (void)dispatch_message(block, nullptr);
    pause_us(g_dispatcher.pass_pause_us.load());
  }
}
