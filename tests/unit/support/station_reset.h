// Puts the shared station state back to its start values (the dispatcher's
// command record and tag slots, the link's mode flags, module gate, update
// mode and search window), so that each unit test of the tag command path
// starts from a fresh station.
#pragma once

namespace ts_test {

void station_state_reset();

}  // namespace ts_test
