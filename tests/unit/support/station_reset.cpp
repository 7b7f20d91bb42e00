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
  isSendComEnd.store(1);
  isLightOn.store(0);
  isLightOnByRule.store(0);
  isLabelUp.store(0);
  isSearchLabelOn.store(0);
  isSearchReport.store(0);
  isOtaEnable.store(0);
  isLEDOtaSuccess.store(0);
  searchTimeOut.store(0);
  searchTimeOld.store(0);
  searchTimeNew.store(0);
  otaCount.store(0);
  // The station sends the link's reports as cloud messages; so do the tests.
  report_sink_install(&cloud_report_sink);
  // The tests set stationsn themselves, on the thread that reports.
  station_identity_publish();
}

}  // namespace ts_test
