// The request for the station's raw MQTT password to the device service:
// a JSON body with the device id and the old password, signed with the app
// key and secret (an MD5 digest in a header), posted by curl with its
// configuration on standard input so no secret shows in the process list.
#pragma once

#include <cstddef>

// Posts the request for devsn to the device service (device_service_url)
// and waits for curl. Writes the answer into answer (answer_size bytes,
// zero-filled first), the HTTP status into *http_status (0 when none came)
// and curl's exit status (child_run's result) into *curl_rc. Returns 0 when
// curl ran, -1 when the request could not be built (logged). The signed
// configuration is wiped before it returns.
int device_request_password(const char *devsn, char *answer, size_t answer_size, int *http_status,
                            int *curl_rc);
