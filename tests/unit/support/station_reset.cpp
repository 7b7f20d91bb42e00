#include "unit/support/station_reset.h"

#include <cstring>

#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/reports.h"
#include "link/report_sink.h"
#include "link/tag_events.h"
#include "link/transmit.h"

namespace ts_test {

void station_state_reset() {
  dispatcher_reset_for_tests();
  // The link's flags and search window, through their owners.
  transmit_reset_for_tests();
  tag_search_reset_for_tests();
  // The station sends the link's reports as cloud messages; so do the tests.
  report_sink_install(&kCloudReportSink);
  // The tests set stationsn themselves, on the thread that reports.
  station_identity_publish();
}

}  // namespace ts_test
