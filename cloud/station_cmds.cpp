// Station commands of the cloud. See station_cmds.h.
//
// The firmware package sequence keeps the order of the board's installer:
// empty the ota folder, read and log the parameters, reply, download, wait,
// check, install, sync, reboot. What comes from the cloud never reaches a
// shell: the URL is one argument of curl run directly (cloud/package.h),
// and the package is unpacked by unzip run directly into a fresh staging
// folder, so nothing outside the working directory is written and nothing
// waits on the console. Whatever fails, the sequence goes on to the reboot.
#include "cloud/station_cmds.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/board.h"
#include "base/child.h"
#include "base/file_io.h"
#include "base/json_utils.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/package.h"
#include "cloud/station_commands.h"
#include "cloud/uplink_messages.h"

namespace {

// The id of the command being handled (the dispatcher's mqtt_parm).
const char *message_id() {
  return dispatcher_state()->mqtt_parm.message_id;
}

void reply_ok() {
  mqtt_service_reply(station_serial(), message_id(), "ok", 1, g_settings.product_id);
}

// Replies "ok" and waits until the broker has confirmed the reply, at most
// kRebootDeliveryWaitMs: what follows ends the session (a reboot, or a
// download that the reboot ends), and the cloud must still get the answer.
void reply_ok_delivered() {
  MQTTAsync_token token = 0;
  if (mqtt_service_reply_tracked(station_serial(), message_id(), "ok", 1, g_settings.product_id,
                                 &token) != 0)
    return;
  // No token: the uplink buffer holds the reply for its own sending.
  const int rc = token != 0 ? mqtt_utils_wait_delivered(token, kRebootDeliveryWaitMs)
                            : mqtt_utils_wait_all_delivered(kRebootDeliveryWaitMs);
  if (rc != 0)
    station_log("reply not confirmed by the broker in time\n");
}

// Writes LightEnable whole and atomically, so a power cut leaves either the
// old or the new state, and answers the command: "ok" when the state is
// stored, otherwise a refusal that tells the cloud the new state holds only
// until the next start (the old one stays on storage).
void store_light_enable(const char *text) {
  if (file_replace_atomic("LightEnable", text, static_cast<unsigned>(strlen(text)), 0644) == 0) {
    reply_ok();
    return;
  }
  station_log("LightEnable not saved\n");
  mqtt_service_reply(station_serial(), message_id(), "light state not saved", 0,
                     g_settings.product_id);
}

// Reads the integer key into *field and logs it with `fmt`.
void read_int(const json_doc *data, const char *key, int32_t *field, const char *fmt) {
  (void)get_int_from_json_doc_by_key(data, key, field);
  station_log(fmt, *field);
}

void read_text(const json_doc *data, const char *key, char *field, int size, const char *fmt) {
  (void)get_string_from_json_doc_by_key_unescape(data, key, field, size);
  station_log(fmt, field);
}

}  // namespace

void station_cmd_disable() {
  station_log("1001 dev disable\n");
  dispatcher_set_light_enable(0);
  store_light_enable("disable");
}

void station_cmd_enable() {
  station_log("1002 dev enable\n");
  dispatcher_set_light_enable(1);
  store_light_enable("enable");
}

void station_cmd_reboot() {
  station_log("1005 dev reboot\n");
  reply_ok_delivered();
  mqtt_utils_announce_offline();
  (void)board_system("reboot");
}

void station_cmd_info() {
  station_log("5003 need report station info\n");
  (void)mqtt_station_info_report(message_id());
}

namespace {

// station_install_package, with the reason of a refusal (or of an install
// with errors) in why (size bytes; empty when installed whole). Returns 0
// installed, 1 installed with errors, -1 refused.
int install_package(const char *zip_path, const char *ota_dir, const char *workdir, char *why,
                    size_t size) {
  why[0] = '\0';
  const int64_t max_bytes = g_settings.package_max_bytes;
  if (package_verify_signature(zip_path, g_settings.package_public_key, why, size) != 0 ||
      package_check_entries(zip_path, max_bytes, why, size) != 0) {
    station_log("package refused: %s\n", why);
    (void)package_remove_tree(zip_path);
    return -1;
  }
  std::string staging = std::string(ota_dir) + "/.unpack.XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) {
    (void)snprintf(why, size, "no staging folder (%s)", strerror(errno));
    station_log("package refused: %s\n", why);
    (void)package_remove_tree(zip_path);
    return -1;
  }
  int rc = package_unpack(zip_path, staging.c_str(), max_bytes, why, size);
  if (rc != 0) {
    // Archive and (below) staging folder go at once, so a refused package
    // never holds the working folder's space.
    (void)package_remove_tree(zip_path);
    station_log("package refused: %s\n", why);
    rc = -1;
  } else if (package_install(staging.c_str(), ota_dir, workdir) != 0) {
    (void)snprintf(why, size, "a move failed");
    station_log("package installed with errors: %s\n", why);
    rc = 1;
  } else {
    why[0] = '\0';
    station_log("package installed\n");
  }
  (void)package_remove_tree(staging.c_str());
  return rc;
}

// With report_firmware_outcome = 1: the "9009" report of a "1014" (its
// message_id and version), waited for until the broker has it, at most
// kRebootDeliveryWaitMs, since the reboot follows. A package installed with
// errors counts as refused: what runs after the reboot is not the package.
void report_firmware_outcome(const mqtt_parm_t *parm, int rc, const char *why) {
  if (g_settings.report_firmware_outcome == 0)
    return;
  const char *result = rc == 0 ? "installed" : "refused";
  if (mqtt_server_firmware_outcome_report(station_serial(), parm->message_id, parm->version, result,
                                          rc == 0 ? "" : why) != 0)
    return;
  if (mqtt_utils_wait_all_delivered(kRebootDeliveryWaitMs) != 0)
    station_log("firmware outcome report not confirmed by the broker in time\n");
}

}  // namespace

int station_install_package(const char *zip_path, const char *ota_dir, const char *workdir) {
  char why[512] = {};
  return install_package(zip_path, ota_dir, workdir, why, sizeof why) < 0 ? -1 : 0;
}

void station_cmd_firmware(const json_doc *data, mqtt_parm_t *parm) {
  station_log("1014 update fw\n");
  (void)child_run_shell("rm -fr ota", nullptr);
  (void)child_run_shell("mkdir ota", nullptr);
  read_int(data, "needWifi", &parm->need_wifi, "needWifi:%d\n");
  read_text(data, "zipPath", parm->zip_path, sizeof parm->zip_path, "zipPath:%s\n");
  read_int(data, "installType", &parm->install_type, "installType:%d\n");
  read_int(data, "immediately", &parm->immediately, "immediately:%d\n");
  read_int(data, "installTime", &parm->install_time, "installTime:%d\n");
  read_text(data, "version", parm->version, sizeof parm->version, "version:%s\n");
  reply_ok_delivered();

  const std::string workdir = g_settings.workdir;
  const std::string ota_dir = workdir + "/ota";
  const std::string zip_path = ota_dir + "/qm_ota.zip";
  char why[512] = {};
  // The archive may not outgrow its unpacked limit by more than headers
  // need; curl is stopped there even when the server announces no size.
  int rc = package_download(parm->zip_path, zip_path.c_str(),
                            package_archive_limit(g_settings.package_max_bytes), why, sizeof why);
  char download_why[sizeof why] = {};
  if (rc == -1 || rc == -3) {
    station_log("package download refused: %s\n", why);
    (void)snprintf(download_why, sizeof download_why, "download refused: %s", why);
  } else if (rc != 0) {
    station_log("package download failed: curl status %d\n", rc);
    (void)snprintf(download_why, sizeof download_why, "download failed: curl status %d", rc);
  }
  if (rc != 0)
    (void)package_remove_tree(zip_path.c_str());
  pause_ms(kFirmwareSettleSeconds * 1000L);
  const int installed =
      install_package(zip_path.c_str(), ota_dir.c_str(), workdir.c_str(), why, sizeof why);
  // Without a download there is no archive: the reason is the download's.
  report_firmware_outcome(parm, installed, rc != 0 ? download_why : why);
  (void)board_system("sync");
  pause_ms(1000);
  mqtt_utils_announce_offline();
  (void)board_system("reboot");
}

int dispatch_station_command(const char *msg_type, const json_doc *data, mqtt_parm_t *parm) {
  if (msg_type == nullptr || parm == nullptr)
    return 0;
  const json_doc none{nullptr, -2};  // reads as the empty text
  if (data == nullptr)
    data = &none;
  if (strcmp(msg_type, "1001") == 0) {
    station_cmd_disable();
  } else if (strcmp(msg_type, "1002") == 0) {
    station_cmd_enable();
  } else if (strcmp(msg_type, "1005") == 0) {
    station_cmd_reboot();
  } else if (strcmp(msg_type, "1014") == 0) {
    station_cmd_firmware(data, parm);
  } else if (strcmp(msg_type, "5003") == 0) {
    station_cmd_info();
  } else {
    return 0;
  }
  return 1;
}
