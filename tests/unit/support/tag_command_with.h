// A tag command for a test's table: the fields a function sets, every other
// field 0, so a field added to tag_command needs no edit in the tables.
#pragma once

#include "link/serial_frames.h"

namespace ts_test {

inline tag_command tag_command_with(void (*set)(tag_command &cmd)) {
  tag_command cmd{};
  set(cmd);
  return cmd;
}

}  // namespace ts_test
