/* Test broker sign-in check: a mosquitto 2.0 authentication plugin.
 *
 * Checks every CONNECT the way the cloud does: the user name is a station
 * serial number listed in the options, the client identifier has the form
 * "<serial>|signmethod=hmacsha1|timestamp=<digits>", and the password is
 * Base64(HMAC-SHA1(key = raw password of that serial, message = client id)).
 *
 * Checks what a signed-in station may do the way tools/rmq_auth does at
 * RabbitMQ: it subscribes to and reads its own command topic only
 * ("iot/<product>/<serial>/message/adviceDevice", no wildcard), and writes
 * its own availability ("iot/<product>/<serial>/availability", its will
 * included) and the shared reply and report topics of its own product
 * ("iot/<product>/adviceDevice/reply", "iot/<product>/message/report")
 * only. The cloud user may do everything. A refused publish is dropped (the
 * broker still acknowledges it); a refused subscription gets SUBACK 0x80.
 *
 * mosquitto.conf:
 *   plugin /path/to/libmosq_auth.so
 *   plugin_opt_device_<serial> <raw password>   (one line per station)
 *   plugin_opt_product <product id>              (optional: the product of
 *                                                 the stations that name none;
 *                                                 default 10045)
 *   plugin_opt_cloud <password>                  (optional: user "cloud",
 *                                                 for the test's cloud side)
 *   plugin_opt_devices_file <file>               (optional: one station a
 *                                                 line, "<serial> <raw password>"
 *                                                 or "<serial> <raw password>
 *                                                 <product id>"; for fleets of
 *                                                 many stations)
 *   plugin_opt_record <file>                     (optional)
 *   plugin_opt_refuse_subscribe <file>           (optional: while this file
 *                                                 exists, every SUBSCRIBE of a
 *                                                 station is refused, SUBACK
 *                                                 0x80; the cloud user is not
 *                                                 affected)
 *
 * The record file gets one line per sign-in: "accept <serial> <client id>"
 * or "refuse <user> <reason>", one line per subscription refused while the
 * refuse_subscribe file exists: "refuse-subscribe <user> <topic>", and one
 * line per access the topic rules refuse: "refuse-topic <user>
 * <subscribe|read|write> <topic>". It never holds a password. Only tests
 * use it.
 */
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct device {
  char serial[64];
  char raw[128];
  char product[64];  // empty: default_product
};

static struct device *devices;
static int device_count;
static int device_room;
static char record_path[512];
static char cloud_password[128];
static int cloud_enabled;
static char refuse_subscribe_path[512];
static char default_product[64] = "10045";
static mosquitto_plugin_id_t *plugin_id;

static void record(const char *verdict, const char *who, const char *what) {
  if (record_path[0] == '\0')
    return;
  FILE *f = fopen(record_path, "a");
  if (f == NULL)
    return;
  (void)fprintf(f, "%s %s %s\n", verdict, who != NULL ? who : "(none)", what);
  (void)fclose(f);
}

static const struct device *device_of(const char *serial) {
  for (int i = 0; i < device_count; i++) {
    if (strcmp(devices[i].serial, serial) == 0)
      return &devices[i];
  }
  return NULL;
}

static const char *raw_password_of(const char *serial) {
  const struct device *d = device_of(serial);
  return d != NULL ? d->raw : NULL;
}

static int client_id_ok(const char *id, const char *serial) {
  size_t n = strlen(serial);
  static const char kMiddle[] = "|signmethod=hmacsha1|timestamp=";
  if (strncmp(id, serial, n) != 0)
    return 0;
  if (strncmp(id + n, kMiddle, sizeof kMiddle - 1) != 0)
    return 0;
  const char *digits = id + n + sizeof kMiddle - 1;
  if (*digits == '\0')
    return 0;
  for (const char *p = digits; *p != '\0'; p++) {
    if (*p < '0' || *p > '9')
      return 0;
  }
  return 1;
}

static int on_basic_auth(int event, void *event_data, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_basic_auth *ed = event_data;
  const char *id = mosquitto_client_id(ed->client);
  if (cloud_enabled && ed->username != NULL && strcmp(ed->username, "cloud") == 0) {
    int ok = ed->password != NULL && strcmp(ed->password, cloud_password) == 0;
    record(ok ? "accept" : "refuse", "cloud", ok ? "cloud" : "bad-password");
    return ok ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH;
  }
  const char *raw = ed->username != NULL ? raw_password_of(ed->username) : NULL;
  if (raw == NULL) {
    record("refuse", ed->username, "unknown-user");
    return MOSQ_ERR_AUTH;
  }
  if (id == NULL || !client_id_ok(id, ed->username)) {
    record("refuse", ed->username, "bad-client-id");
    return MOSQ_ERR_AUTH;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), raw, (int)strlen(raw), (const unsigned char *)id, strlen(id), mac,
           &mac_len) == NULL) {
    record("refuse", ed->username, "hmac-failed");
    return MOSQ_ERR_AUTH;
  }
  unsigned char expected[64];
  (void)EVP_EncodeBlock(expected, mac, (int)mac_len);
  if (ed->password == NULL || strcmp((const char *)expected, ed->password) != 0) {
    record("refuse", ed->username, "bad-password");
    return MOSQ_ERR_AUTH;
  }
  record("accept", ed->username, id);
  return MOSQ_ERR_SUCCESS;
}

// Whether `topic` is exactly "iot/<product>/<middle><tail>" (middle may be
// empty).
static int topic_is(const char *topic, const char *product, const char *middle, const char *tail) {
  char want[512];
  int n = snprintf(want, sizeof want, "iot/%s/%s%s", product, middle, tail);
  return n > 0 && (size_t)n < sizeof want && strcmp(topic, want) == 0;
}

// The topic rules of a station (see the top of the file).
static int station_may(const struct device *d, int access, const char *topic) {
  const char *product = d->product[0] != '\0' ? d->product : default_product;
  char own[128];
  if (snprintf(own, sizeof own, "%s/", d->serial) >= (int)sizeof own)
    return 0;
  switch (access) {
    case MOSQ_ACL_SUBSCRIBE:
    case MOSQ_ACL_READ:
      return topic_is(topic, product, own, "message/adviceDevice");
    case MOSQ_ACL_WRITE:
      return topic_is(topic, product, "", "adviceDevice/reply") ||
             topic_is(topic, product, "", "message/report") ||
             topic_is(topic, product, own, "availability");
    case MOSQ_ACL_UNSUBSCRIBE:
      return 1;
    default:
      return 0;
  }
}

static const char *access_name(int access) {
  switch (access) {
    case MOSQ_ACL_SUBSCRIBE:
      return "subscribe";
    case MOSQ_ACL_READ:
      return "read";
    case MOSQ_ACL_WRITE:
      return "write";
    default:
      return "other";
  }
}

// The cloud user may do everything; a station what its topic rules allow,
// and while the refuse_subscribe file exists no subscription at all.
static int on_acl_check(int event, void *event_data, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_acl_check *ed = event_data;
  const char *user = mosquitto_client_username(ed->client);
  const char *topic = ed->topic != NULL ? ed->topic : "";
  if (cloud_enabled && user != NULL && strcmp(user, "cloud") == 0)
    return MOSQ_ERR_SUCCESS;
  const struct device *d = user != NULL ? device_of(user) : NULL;
  if (d == NULL || !station_may(d, ed->access, topic)) {
    char what[600];
    (void)snprintf(what, sizeof what, "%s %s", access_name(ed->access),
                   ed->topic != NULL ? ed->topic : "(none)");
    record("refuse-topic", user, what);
    return MOSQ_ERR_ACL_DENIED;
  }
  if (ed->access != MOSQ_ACL_SUBSCRIBE || refuse_subscribe_path[0] == '\0')
    return MOSQ_ERR_SUCCESS;
  if (access(refuse_subscribe_path, F_OK) != 0)
    return MOSQ_ERR_SUCCESS;
  record("refuse-subscribe", user, topic);
  return MOSQ_ERR_ACL_DENIED;
}

static int add_device(const char *serial, const char *raw, const char *product) {
  if (device_count == device_room) {
    int room = device_room == 0 ? 16 : device_room * 2;
    struct device *grown = realloc(devices, (size_t)room * sizeof *devices);
    if (grown == NULL)
      return -1;
    devices = grown;
    device_room = room;
  }
  (void)snprintf(devices[device_count].serial, sizeof devices[0].serial, "%s", serial);
  (void)snprintf(devices[device_count].raw, sizeof devices[0].raw, "%s", raw);
  (void)snprintf(devices[device_count].product, sizeof devices[0].product, "%s", product);
  device_count++;
  return 0;
}

/* "<serial> <raw password> [<product id>]" per line; blank lines and lines
 * starting with '#' are skipped. Returns -1 when the file cannot be read or a
 * line is malformed. */
static int load_devices_file(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL)
    return -1;
  char line[256];
  int status = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    char serial[64];
    char raw[128];
    char product[64] = "";
    char extra[2];
    if (line[0] == '#' || line[0] == '\n')
      continue;
    const int n = sscanf(line, "%63s %127s %63s %1s", serial, raw, product, extra);
    if (n < 2 || n > 3 || add_device(serial, raw, product) != 0) {
      status = -1;
      break;
    }
  }
  (void)fclose(f);
  return status;
}

int mosquitto_plugin_version(int supported_version_count, const int *supported_versions) {
  for (int i = 0; i < supported_version_count; i++) {
    if (supported_versions[i] == 5)
      return 5;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t *identifier, void **userdata,
                          struct mosquitto_opt *options, int option_count) {
  (void)userdata;
  plugin_id = identifier;
  device_count = 0;
  record_path[0] = '\0';
  refuse_subscribe_path[0] = '\0';
  cloud_enabled = 0;
  (void)snprintf(default_product, sizeof default_product, "%s", "10045");
  for (int i = 0; i < option_count; i++) {
    const char *key = options[i].key;
    const char *value = options[i].value != NULL ? options[i].value : "";
    if (strncmp(key, "device_", 7) == 0) {
      if (add_device(key + 7, value, "") != 0)
        return MOSQ_ERR_NOMEM;
    } else if (strcmp(key, "devices_file") == 0) {
      if (load_devices_file(value) != 0) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "mosq_auth: cannot read the devices file %s", value);
        return MOSQ_ERR_INVAL;
      }
    } else if (strcmp(key, "cloud") == 0) {
      (void)snprintf(cloud_password, sizeof cloud_password, "%s", value);
      cloud_enabled = 1;
    } else if (strcmp(key, "product") == 0) {
      (void)snprintf(default_product, sizeof default_product, "%s", value);
    } else if (strcmp(key, "record") == 0) {
      (void)snprintf(record_path, sizeof record_path, "%s", value);
    } else if (strcmp(key, "refuse_subscribe") == 0) {
      (void)snprintf(refuse_subscribe_path, sizeof refuse_subscribe_path, "%s", value);
    }
  }
  int rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL, NULL);
  if (rc != MOSQ_ERR_SUCCESS)
    return rc;
  return mosquitto_callback_register(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL, NULL);
}

int mosquitto_plugin_cleanup(void *userdata, struct mosquitto_opt *options, int option_count) {
  (void)userdata;
  (void)options;
  (void)option_count;
  (void)mosquitto_callback_unregister(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL);
  free(devices);
  devices = NULL;
  device_count = 0;
  device_room = 0;
  return mosquitto_callback_unregister(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL);
}
