// Station commands of the cloud: disable and enable tag light commands
// ("1001", "1002"), reboot ("1005"), install a firmware package ("1014")
// and report station information ("5003").
//
// Every handler runs on the dispatcher thread ("mqtt_recv") after the
// envelope has been read into mqtt_parm; the dispatcher reaches them through
// dispatch_station_command (cloud/station_commands.h). None of them touches
// the module gate. Sets light_enabled through the dispatcher
// (dispatcher_set_light_enable), writes the "1014" fields of the mqtt_parm
// the dispatcher hands over, the files LightEnable, start.sh and the folder
// ota in the working directory.
#pragma once

#include "base/json_utils.h"
#include "cloud/dispatcher.h"

// Seconds "1014" waits after the download before it looks at the package.
constexpr int kFirmwareSettleSeconds = 15;

// "1001": light_enabled = 0, LightEnable = "disable", reply "ok".
void station_cmd_disable();
// "1002": light_enabled = 1, LightEnable = "enable", reply "ok".
void station_cmd_enable();
// "1005": reply "ok", then the board reboots (on the simulated board the
// process ends with kSimRebootExitStatus). Does not return on the board.
void station_cmd_reboot();
// "1014": the firmware package sequence on `data` (the message's data text,
// parsed once), its fields read into *parm (the dispatcher's mqtt_parm).
// Always ends in the reboot; does not return on the board.
void station_cmd_firmware(const json_doc *data, mqtt_parm_t *parm);
// "5003": the station status report answering mqtt_parm.message_id.
void station_cmd_info();

// The checking and installing part of "1014": checks the archive at zip_path (signature with
// the key named by package_public_key, read now; central directory;
// unpack into a fresh staging folder inside ota_dir, at most
// package_max_bytes) and, only when every check passed, installs it: the
// content of qm_ota into ota_dir and start.sh from there into workdir. The
// staging folder is removed either way, and a refused archive at once. A
// refusal is logged as one line "package refused: <reason>". Returns 0
// when installed, -1 when refused.
int station_install_package(const char *zip_path, const char *ota_dir, const char *workdir);
