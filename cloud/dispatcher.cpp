// Cloud command dispatcher: the loop of "mqtt_recv", the envelope, the
// "search busy" refusal, the tag commands and the search command. See
// dispatcher.h for the design.
//
// Every field is read through the text-form JSON field readers, so the
// field rules of mqtt_parm hold: a key that is present with a non-null value
// replaces the field (empty when it does not fit), an absent key leaves the
// field as an earlier command left it. A text that is present but does not
// parse as a JSON object is never read leniently: the tag commands see it as
// an empty text, so no frame goes out with an earlier command's values.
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

// Parses text as exactly one JSON object. Returns the tree (caller releases
// it) or null.
json_object *parse_object_strict(const char *text) {
  if (text == nullptr)
    return nullptr;
  TokenerGuard tok(json_tokener_new());
  if (tok == nullptr)
    return nullptr;
  size_t len = strlen(text);
  JsonGuard obj(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
  if (obj == nullptr || json_tokener_get_error(tok.get()) != json_tokener_success ||
      !json_object_is_type(obj.get(), json_type_object))
    return nullptr;
  for (size_t i = json_tokener_get_parse_end(tok.get()); i < len; ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return nullptr;
  }
  return obj.release();
}

void reply(const char *messageId, const char *result, int success, dispatch_outcome *out) {
  mqtt_service_reply(stationsn, messageId, result, success, productid);
  if (out != nullptr) {
    (void)snprintf(out->reply, sizeof out->reply, "%s", result);
    out->success = success;
  }
}

// Reads `key` from `text` into the mqtt_parm field `dst` of `size` bytes and
// logs "key:value".
void read_field(const char *text, const char *key, char *dst, int size) {
  (void)get_string_from_json_string_by_key_unescape(text, key, dst, size);
  station_log("%s:%s\n", key, dst);
}

#define READ_FIELD(text, field) read_field((text), #field, mqtt_parm.field, sizeof mqtt_parm.field)

void read_light_fields(const char *data) {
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

void handle_light_on(const char *data, dispatch_outcome *out) {
  station_log("3015 light on\n");
  READ_FIELD(data, scene);
  READ_FIELD(data, lights);
  mqtt_parm.lightsCount = 0;
  (void)get_size_from_json_string_arry_by_key(data, "lights", &mqtt_parm.lightsCount);
  station_log("lights size = %d\n", mqtt_parm.lightsCount);
  lightsnNum.store(mqtt_parm.lightsCount);
  for (int i = 0; i < mqtt_parm.lightsCount; ++i) {
    char entry[kEntrySize] = {};
    char wrapped[kEntrySize] = {};
    (void)get_string_from_json_string_arry_by_key(data, "lights", entry, sizeof entry, i);
    wrap_in_braces(wrapped, sizeof wrapped, entry);
    memset(mqtt_parm.sn, 0, sizeof mqtt_parm.sn);
    READ_FIELD(wrapped, sn);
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

void handle_label_update(const char *data, dispatch_outcome *out) {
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

void handle_light_on_by_rule(const char *data, dispatch_outcome *out) {
  station_log("3023 light on by rule\n");
  char config[kTextSize] = {};
  char config_text[kTextSize] = {};
  (void)get_string_from_json_string_by_key_unescape(data, "labelConfig", config, sizeof config);
  wrap_in_braces(config_text, sizeof config_text, config);
  station_log("msg_labelconfig:%s\n", config_text);
  // A labelConfig that is present but does not parse as an object is
  // treated as missing: its rules must not come from an earlier command.
  bool config_ok = config[0] != '\0' && text_is_json_object(config_text);
  const char *rules = config_ok ? config_text : "";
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
int handle_broadcast(const char *data, dispatch_outcome *out) {
  station_log("3027 All light on/off 广播点亮\n");
  if (data[0] == '\0') {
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
  pause_us(100000);
  station_log("Sending second broadcast\n");
  (void)uart_data_send_head_lightonrule(&uartSend, 5);
  count_frame(out);
  return 0;
}

void handle_search(const char *data) {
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

// The data text of the message body `body` (a parsed object) as the
// commands read it: "{content}" when data is an object, "{}" when data is
// absent or null, the empty text when data is of another kind or its text
// does not parse as an object. `raw` is the body text.
void data_text(json_object *body, const char *raw, char *dst, int size) {
  char content[kTextSize] = {};
  (void)get_string_from_json_string_by_key_unescape(raw, "data", content, sizeof content);
  wrap_in_braces(dst, static_cast<size_t>(size), content);
  station_log("msg_data:%s\n", dst);
  json_object *member = nullptr;
  bool present = json_object_object_get_ex(body, "data", &member) && member != nullptr;
  bool ok = !present || (json_object_is_type(member, json_type_object) && text_is_json_object(dst));
  if (!ok) {
    station_log("msg_data is not a JSON object\n");
    dst[0] = '\0';
  }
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
  JsonGuard obj(parse_object_strict(text));
  return obj != nullptr;
}

int dispatch_message(const char *input, dispatch_outcome *out) {
  if (out != nullptr)
    memset(out, 0, sizeof *out);
  if (input == nullptr)
    return -1;
  char payload[kTextSize] = {};
  (void)snprintf(payload, sizeof payload, "%s", input);
  station_log("payload:%s\n", payload);
  if (!text_is_json_object(payload)) {
    counters_drop(DROP_NOT_JSON, "");
    station_log("payload is not a JSON object, dropped\n");
    return -1;
  }

  char id[sizeof mqtt_parm.messageId] = {};
  (void)get_string_from_json_string_by_key_unescape(payload, "messageId", id, sizeof id);
  if (isSearchLabelOn.load() != 0) {
    // mqtt_parm.messageId keeps the search command's id for its report.
    command_log_begin("", id);
    reply(id, "search busy", 0, out);
    return 0;
  }
  READ_FIELD(payload, messageId);
  READ_FIELD(payload, deviceId);
  (void)get_int_from_json_string_by_key(payload, "timestamp", &mqtt_parm.timestamp);
  station_log("timestamp:%d\n", mqtt_parm.timestamp);

  char body[kTextSize] = {};
  int body_rc = get_string_from_json_string_by_key_unescape(payload, "msg", body, sizeof body);
  station_log("msg_body:%s\n", body);
  JsonGuard body_obj(body_rc == 0 ? parse_object_strict(body) : nullptr);
  if (body_obj.get() == nullptr) {
    counters_drop(DROP_NO_MSG, mqtt_parm.messageId);
    station_log("msg is missing or not a JSON object, dropped\n");
    return -1;
  }
  if (get_string_from_json_string_by_key_unescape(body, "msgType", mqtt_parm.msgType,
                                                  sizeof mqtt_parm.msgType) != 0) {
    station_log("msgType:%s\n", mqtt_parm.msgType);
    counters_drop(DROP_NO_MSGTYPE, mqtt_parm.messageId);
    station_log("msgType is missing, dropped\n");
    return -1;
  }
  station_log("msgType:%s\n", mqtt_parm.msgType);
  command_log_begin(mqtt_parm.msgType, mqtt_parm.messageId);

  char data[kTextSize] = {};
  data_text(body_obj.get(), body, data, sizeof data);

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
  if (dispatch_station_command(type, data) != 0)
    return 0;
  counters_drop(DROP_UNKNOWN_TYPE, mqtt_parm.messageId);
  station_log("msgType %s not handled, dropped\n", type);
  return -1;
}

void *thread_mqtt_recv(void *) {
  (void)prctl(PR_SET_NAME, "mqtt_recv", 0, 0, 0);
  static char block[kTextSize];
  for (;;) {
    if (isSendComEnd.load() == 0) {
      (void)transmit_check_gate_timeout(transmit_monotonic_ms());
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
