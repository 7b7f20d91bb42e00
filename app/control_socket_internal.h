// Internals of the control socket, shared by its files:
//   control_socket.cpp     the listening socket, the clients and the thread
//                          "control" that serves them, watchers included
//   control_requests.cpp   the answers to request lines (control_answer)
//   control_watch_lines.cpp  the watch lines of events, text and JSON
// Only these files include it; everyone else calls control_socket.h.
#pragma once

#include <json-c/json.h>

#include <cstddef>

namespace control_socket_internal {

// A text as a JSON string that is always valid JSON: every byte that is not
// part of a well-formed UTF-8 sequence becomes U+FFFD.
json_object *json_text(const char *text, size_t len);

}  // namespace control_socket_internal
