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
// member is read instead. dispatch_message_text_form reads every field with
// the text forms, each parse again, as the readers were first specified; the
// differential fuzz target holds the two forms to the same outcome.
//
// The field rules of mqtt_parm hold: a key that is present with a non-null
// value replaces the field (empty when it does not fit), an absent key
// leaves the field as an earlier command left it. A text that is present but
// does not parse as a JSON object is never read leniently: the tag commands
// see it as an empty text, so no frame goes out with an earlier command's
// values.
#include "cloud/dispatcher.h"

#include <json-c/json.h>
#include <sys/prctl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/counters.h"
#include "base/debug_print.h"
#include "base/json_utils.h"
#include "base/pause.h"
#include "base/queue.h"
#include "base/raii.h"
#include "cloud/credentials.h"
#include "cloud/mqtt_utils.h"
#include "cloud/station_commands.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_can.h"

std::atomic<uint8_t> isLightEnable{1};
std::atomic<int32_t> getPayloadTime{120000};

namespace {

constexpr int kTextSize = 1024;  // payload, body, data text, labelConfig text
constexpr int kEntrySize = 128;  // one lights entry

// Writes "{text}" into dst (size bytes), cut to fit: a cut text no longer
// parses as an object, which is how the readers refuse it.
void wrap_in_braces(char *dst, size_t size, const char *text) {
  if (snprintf(dst, size, "{%s}", text) < 0)
    dst[0] = '\0';
}

void reply(const char *messageId, const char *result, int success, dispatch_outcome *out) {
  mqtt_service_reply(stationsn, messageId, result, success, productid);
  if (out != nullptr) {
    (void)snprintf(out->reply, sizeof out->reply, "%s", result);
    (void)snprintf(out->reply_id, sizeof out->reply_id, "%s", messageId);
    out->success = success;
  }
}

// How one handling reads its fields (see the file comment).
enum class read_form { tree, text };

// One text of the message in hand as its fields are read: the text, and in
// the tree form the tree it parses to (borrowed from a larger tree, or owned
// and released with this record). Without a tree, reads in the tree form
// fail as the text forms fail on a text that does not parse.
struct msg_text {
  msg_text(const char *t, read_form f) : text(t), form(f) {}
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
  read_form form;
  json_doc doc{nullptr, -2};
  json_object *owned = nullptr;
};

int read_string(const msg_text &t, const char *key, char *dst, int size) {
  if (t.form == read_form::text)
    return get_string_from_json_string_by_key_unescape(t.text, key, dst, size);
  return get_string_from_json_doc_by_key_unescape(&t.doc, key, dst, size);
}

int read_int(const msg_text &t, const char *key, int32_t *dst) {
  if (t.form == read_form::text)
    return get_int_from_json_string_by_key(t.text, key, dst);
  return get_int_from_json_doc_by_key(&t.doc, key, dst);
}

int read_size(const msg_text &t, const char *key, int32_t *dst) {
  if (t.form == read_form::text)
    return get_size_from_json_string_arry_by_key(t.text, key, dst);
  return get_size_from_json_doc_arry_by_key(&t.doc, key, dst);
}

int read_element(const msg_text &t, const char *key, char *dst, int size, int index) {
  if (t.form == read_form::text)
    return get_string_from_json_string_arry_by_key(t.text, key, dst, size, index);
  return get_string_from_json_doc_arry_by_key(&t.doc, key, dst, size, index);
}

// `member` when text is exactly its serialisation (then parsing text would
// give a tree that reads like member), else null. Only the tree form asks.
json_object *same_tree(const msg_text &t, json_object *member) {
  if (t.form != read_form::tree || member == nullptr)
    return nullptr;
  const char *serialised = json_object_to_json_string(member);
  return serialised != nullptr && strcmp(serialised, t.text) == 0 ? member : nullptr;
}

// Member `key` of the tree of t (tree form), null when none.
json_object *tree_member(const msg_text &t, const char *key) {
  if (t.form != read_form::tree || t.doc.tree == nullptr)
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

#define READ_FIELD(text, field) read_field((text), #field, mqtt_parm.field, sizeof mqtt_parm.field)

void read_light_fields(const msg_text &data) {
  READ_FIELD(data, color);
  READ_FIELD(data, sound);
  READ_FIELD(data, flash);
  READ_FIELD(data, flashInterval);
  READ_FIELD(data, lightDuration);
}

// Accepts a tag command: reply "ok", take the gate, then set the mode flags
// (the 1-value last, release order: every write to mqtt_parm and the slots
// is done by now).
void accept_tag_command(uint8_t light_on, uint8_t by_rule, uint8_t label_up,
                        dispatch_outcome *out) {
  reply(mqtt_parm.messageId, "ok", 1, out);
  module_gate_take();
  if (light_on == 0)
    isLightOn.store(0);
  if (by_rule == 0)
    isLightOnByRule.store(0);
  if (label_up == 0)
    isLabelUp.store(0);
  if (light_on != 0)
    isLightOn.store(1, std::memory_order_release);
  if (by_rule != 0)
    isLightOnByRule.store(1, std::memory_order_release);
  if (label_up != 0)
    isLabelUp.store(1, std::memory_order_release);
}

void count_frame(dispatch_outcome *out) {
  if (out != nullptr)
    ++out->frames;
}

char *tag_slot(int i) {
  static char *const kSlots[5] = {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5};
  return kSlots[i];
}

void handle_light_on(const msg_text &data, dispatch_outcome *out) {
  station_log("3015 light on\n");
  READ_FIELD(data, scene);
  READ_FIELD(data, lights);
  mqtt_parm.lightsCount = 0;
  (void)read_size(data, "lights", &mqtt_parm.lightsCount);
  station_log("lights size = %d\n", mqtt_parm.lightsCount);
  lightsnNum.store(mqtt_parm.lightsCount);
  json_object *lights = tree_member(data, "lights");
  for (int i = 0; i < mqtt_parm.lightsCount; ++i) {
    char entry[kEntrySize] = {};
    char wrapped[kEntrySize] = {};
    (void)read_element(data, "lights", entry, sizeof entry, i);
    wrap_in_braces(wrapped, sizeof wrapped, entry);
    msg_text entry_text(wrapped, data.form);
    if (data.form == read_form::tree) {
      json_object *element =
          lights != nullptr ? json_object_array_get_idx(lights, static_cast<size_t>(i)) : nullptr;
      json_object *same = same_tree(entry_text, element);
      if (same != nullptr) {
        entry_text.use_tree(same, false);
      } else {
        json_doc parsed = json_doc_parse(wrapped);  // leniently, as the text form parses
        entry_text.use_tree(parsed.tree, true);
      }
    }
    memset(mqtt_parm.sn, 0, sizeof mqtt_parm.sn);
    READ_FIELD(entry_text, sn);
    if (i < 5) {
      char *slot = tag_slot(i);
      memset(slot, 0, sizeof lightsn1);
      (void)snprintf(slot, sizeof lightsn1, "%.8s", mqtt_parm.sn);
    }
  }
  read_light_fields(data);
  if (isLightEnable.load() == 1 && mqtt_parm.lightsCount > 0) {
    accept_tag_command(1, 0, 0, out);
    (void)transmit_head_sent(
        uart_data_send_head_lighton(&uartSend, 5, static_cast<uint16_t>(lightsnNum.load())));
    count_frame(out);
  } else {
    reply(mqtt_parm.messageId, "light disabled or sn is null", 0, out);
  }
}

void handle_label_update(const msg_text &data, dispatch_outcome *out) {
  station_log("3022 updata lable\n");
  READ_FIELD(data, label1);
  READ_FIELD(data, label2);
  READ_FIELD(data, label3);
  memset(mqtt_parm.sn, 0, sizeof mqtt_parm.sn);
  READ_FIELD(data, sn);
  if (mqtt_parm.sn[0] != '\0') {
    accept_tag_command(0, 0, 1, out);
    (void)transmit_head_sent(uart_data_send_head_lableup(&uartSend, 5, 1));
    count_frame(out);
  } else {
    reply(mqtt_parm.messageId, "sn is empty", 0, out);
  }
}

void handle_light_on_by_rule(const msg_text &data, dispatch_outcome *out) {
  station_log("3023 light on by rule\n");
  char config[kTextSize] = {};
  char config_text[kTextSize] = {};
  (void)read_string(data, "labelConfig", config, sizeof config);
  wrap_in_braces(config_text, sizeof config_text, config);
  station_log("msg_labelconfig:%s\n", config_text);
  // A labelConfig that is present but does not parse as an object is
  // treated as missing: its rules must not come from an earlier command.
  msg_text rules(config_text, data.form);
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
  READ_FIELD(rules, label1);
  READ_FIELD(rules, label2);
  READ_FIELD(rules, label3);
  READ_FIELD(rules, label1Rule);
  READ_FIELD(rules, label2Rule);
  READ_FIELD(rules, label3Rule);
  read_light_fields(data);
  if (config_ok) {
    accept_tag_command(0, 1, 0, out);
    (void)transmit_head_sent(uart_data_send_head_lightonrule(&uartSend, 5));
    count_frame(out);
  } else {
    reply(mqtt_parm.messageId, "labelconfig is empty", 0, out);
  }
}

// Returns -1 when the message was dropped (data text not an object).
int handle_broadcast(const msg_text &data, dispatch_outcome *out) {
  station_log("3027 All light on/off 广播点亮\n");
  if (data.text[0] == '\0') {
    counters_drop(DROP_BAD_DATA, mqtt_parm.messageId);
    station_log("3027 data is not a JSON object, dropped\n");
    return -1;
  }
  read_light_fields(data);
  if (isLightEnable.load() == 0) {
    reply(mqtt_parm.messageId, "light disabled", 0, out);
    return 0;
  }
  reply(mqtt_parm.messageId, "ok", 1, out);
  for (int i = 0; i < 5; ++i)
    memset(tag_slot(i), 0, sizeof lightsn1);
  (void)snprintf(mqtt_parm.label1Rule, sizeof mqtt_parm.label1Rule, "04");
  (void)snprintf(mqtt_parm.label2Rule, sizeof mqtt_parm.label2Rule, "04");
  (void)snprintf(mqtt_parm.label3Rule, sizeof mqtt_parm.label3Rule, "03");
  (void)snprintf(mqtt_parm.label3, sizeof mqtt_parm.label3, "386cd300");
  module_gate_take();
  isLightOn.store(0);
  isLabelUp.store(0);
  isLightOnByRule.store(1, std::memory_order_release);
  station_log("Broadcasting light on command\n");
  int rc = transmit_head_sent(uart_data_send_head_lightonrule(&uartSend, 5));
  count_frame(out);
  if (rc != 0)
    return 0;  // the gate is open again: no second head without it
  log_hold_end();  // nothing is held through the pause
  pause_us(100000);
  station_log("Sending second broadcast\n");
  (void)uart_data_send_head_lightonrule(&uartSend, 5);
  count_frame(out);
  return 0;
}

void handle_search(const msg_text &data) {
  station_log("5005 cloud search light\n");
  isLightOn.store(0);
  isLightOnByRule.store(0);
  isLabelUp.store(0);
  READ_FIELD(data, scene);
  READ_FIELD(data, timeout);
  searchTimeOut.store(search_timeout_bound(text_leading_int(mqtt_parm.timeout)));
  station_log("searchTimeOut:%d\n", searchTimeOut.load());
  searchTimeOld.store(static_cast<int32_t>(getCurrentTime()));
  station_log("searchTimeOld:%d\n", searchTimeOld.load());
  isSearchLabelOn.store(1);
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

// Handles one message; see dispatch_message.
int dispatch(const char *input, dispatch_outcome *out, read_form form) {
  if (out != nullptr)
    memset(out, 0, sizeof *out);
  if (input == nullptr)
    return -1;
  // A message's lines wait until its reply and head frame are out; the
  // station commands end the hold before they are handled (below).
  LogHoldScope hold;
  char payload_buf[kTextSize] = {};
  (void)snprintf(payload_buf, sizeof payload_buf, "%s", input);
  station_log("payload:%s\n", payload_buf);
  msg_text payload(payload_buf, form);
  payload.use_tree(json_parse_object_strict(payload_buf), true);
  if (payload.doc.tree == nullptr) {
    counters_drop(DROP_NOT_JSON, "");
    station_log("payload is not a JSON object, dropped\n");
    return -1;
  }

  char id[sizeof mqtt_parm.messageId] = {};
  (void)read_string(payload, "messageId", id, sizeof id);
  if (isSearchLabelOn.load() != 0) {
    // mqtt_parm.messageId keeps the search command's id for its report.
    command_log_begin("", id);
    reply(id, "search busy", 0, out);
    return 0;
  }
  READ_FIELD(payload, messageId);
  READ_FIELD(payload, deviceId);
  (void)read_int(payload, "timestamp", &mqtt_parm.timestamp);
  station_log("timestamp:%d\n", mqtt_parm.timestamp);

  char body_buf[kTextSize] = {};
  int body_rc = read_string(payload, "msg", body_buf, sizeof body_buf);
  station_log("msg_body:%s\n", body_buf);
  msg_text body(body_buf, form);
  body.use_tree(body_rc == 0 ? json_parse_object_strict(body_buf) : nullptr, true);
  if (body.doc.tree == nullptr) {
    counters_drop(DROP_NO_MSG, mqtt_parm.messageId);
    station_log("msg is missing or not a JSON object, dropped\n");
    return -1;
  }
  if (read_string(body, "msgType", mqtt_parm.msgType, sizeof mqtt_parm.msgType) != 0) {
    station_log("msgType:%s\n", mqtt_parm.msgType);
    counters_drop(DROP_NO_MSGTYPE, mqtt_parm.messageId);
    station_log("msgType is missing, dropped\n");
    return -1;
  }
  station_log("msgType:%s\n", mqtt_parm.msgType);
  command_log_begin(mqtt_parm.msgType, mqtt_parm.messageId);

  char data_buf[kTextSize] = {};
  msg_text data(data_buf, form);
  data_text(body, body.doc.tree, data_buf, sizeof data_buf, data);

  const char *type = mqtt_parm.msgType;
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
  // Station commands may wait for a download, a child process or a
  // reboot: their lines go out as they come.
  log_hold_end();
  int handled = 0;
  if (form == read_form::tree) {
    handled = dispatch_station_command(type, &data.doc);
  } else {
    json_doc parsed = json_doc_parse(data_buf);
    JsonGuard parsed_tree(parsed.tree);
    handled = dispatch_station_command(type, &parsed);
  }
  if (handled != 0)
    return 0;
  counters_drop(DROP_UNKNOWN_TYPE, mqtt_parm.messageId);
  station_log("msgType %s not handled, dropped\n", type);
  return -1;
}

}  // namespace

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
  JsonGuard obj(json_parse_object_strict(text));
  return obj != nullptr;
}

int dispatch_message(const char *payload, dispatch_outcome *out) {
  return dispatch(payload, out, read_form::tree);
}

int dispatch_message_text_form(const char *payload, dispatch_outcome *out) {
  return dispatch(payload, out, read_form::text);
}

void *thread_mqtt_recv(void *) {
  (void)prctl(PR_SET_NAME, "mqtt_recv", 0, 0, 0);
  static char block[kTextSize];
  for (;;) {
    if (isSendComEnd.load() == 0) {
      (void)transmit_check_gate_timeout(monotonic_ms());
      pause_us(getPayloadTime.load());
      continue;
    }
    memset(block, 0, sizeof block);
    if (GetDataFromMQueue(block) != 0) {
      pause_us(getPayloadTime.load());
      continue;
    }
    block[kTextSize - 1] = '\0';
    (void)dispatch_message(block, nullptr);
    pause_us(getPayloadTime.load());
  }
}
