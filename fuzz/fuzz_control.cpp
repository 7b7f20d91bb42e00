// Fuzz target: what the control socket reads and what it writes for a
// watcher. The first byte chooses: even, the rest is a request line as the
// socket hands it over (at most kControlRequestMax bytes, no newline) and
// the answer must be a view or one line "error: ..."; odd, the rest is laid
// over an event record as any producer might have left it (texts without a
// terminator, any kind, line, time) and both watch lines must be one
// newline-terminated line, the JSON one a parsable object.
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/control_socket.h"
#include "base/event_ring.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const bool event = (data[0] & 1) != 0;
  ++data;
  --size;
  if (!event) {
    if (size > static_cast<size_t>(kControlRequestMax))
      size = kControlRequestMax;
    const std::string request = fuzz_text(data, size);
    std::string out;
    const int rc = control_answer(request.c_str(), out);
    if (out.empty() || out.back() != '\n')
      abort();
    if (rc != 0 && (out.rfind("error: ", 0) != 0 || out.find('\n') != out.size() - 1))
      abort();
    if (rc != 0 && rc != -1)
      abort();
    return 0;
  }
  ring_event e{};
  memcpy(&e, data, size < sizeof e ? size : sizeof e);
  for (bool json : {false, true}) {
    std::string line;
    control_watch_line(e, json, line);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
      abort();
    if (json) {
      json_object *o = json_tokener_parse(line.c_str());
      if (o == nullptr || !json_object_is_type(o, json_type_object))
        abort();
      json_object_put(o);
    }
  }
  return 0;
}
