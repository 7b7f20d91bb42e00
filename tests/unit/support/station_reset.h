// Puts the shared station state of app/station.h back to its start values,
// so that each unit test of the tag command path starts from a fresh station.
#pragma once

namespace ts_test {

void station_state_reset();

}  // namespace ts_test
