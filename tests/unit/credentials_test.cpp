// The device-service answer check and the refused-password set-aside.
//
// Every hostile answer below used to be stored for good: a number password
// kept six of its digits, an HTTP 500 answer's password was taken, a null or
// an object became text, and a password with a line break went to the file;
// each then gave five refused sign-ins and a reboot on every start, since the
// service is asked only once.
#include "cloud/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/counters.h"
#include "base/settings.h"
#include "cloud/md5.h"
#include "support_common.h"
#include "unit/support/station_fixture.h"

namespace {

TEST(RawPasswordAnswer, OnlyASuccessfulTextPasswordIsTaken) {
  const struct {
    const char *name;
    int status;
    std::string answer;
    const char *password;  // null: refused
    const char *reason;    // logged reason when refused
  } cases[] = {
      {"good", 200,
       R"({"code":200,"result":{"password":"RAW-pw-1"}})"
       "\n",
       "RAW-pw-1", ""},
      {"good without line end", 200, R"({"result":{"password":"abc"}})", "abc", ""},
      {"escaped slash is one character", 200, R"({"result":{"password":"a\/b"}})", "a/b", ""},
      {"63 characters", 200, R"({"result":{"password":")" + std::string(63, 'p') + "\"}}",
       "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp", ""},
      {"server error with a password", 500, R"({"code":500,"result":{"password":"abc"}})", nullptr,
       "HTTP status 500"},
      {"no status", 0, R"({"result":{"password":"abc"}})", nullptr, "HTTP status 0"},
      {"number", 200, R"({"code":200,"result":{"password":12345678}})", nullptr,
       "password is not a text"},
      {"null", 200, R"({"result":{"password":null}})", nullptr, "password is not a text"},
      {"text null", 200, R"({"result":{"password":"null"}})", nullptr, "password is the text null"},
      {"object", 200, R"({"result":{"password":{"v":"abc"}}})", nullptr, "password is not a text"},
      {"array", 200, R"({"result":{"password":["abc"]}})", nullptr, "password is not a text"},
      {"empty", 200, R"({"result":{"password":""}})", nullptr, "password is empty"},
      {"escaped line break", 200, R"({"result":{"password":"ab\ncd"}})", nullptr,
       "password holds characters that are not printable"},
      {"escaped tab", 200, R"({"result":{"password":"ab\tcd"}})", nullptr,
       "password holds characters that are not printable"},
      {"escaped zero byte", 200, R"({"result":{"password":"ab\u0000cd"}})", nullptr,
       "password holds characters that are not printable"},
      {"non-ASCII", 200, R"({"result":{"password":"ab\u00e9cd"}})", nullptr,
       "password holds characters that are not printable"},
      {"64 characters", 200, R"({"result":{"password":")" + std::string(64, 'p') + "\"}}", nullptr,
       "password is too long"},
      {"result a text", 200, R"({"code":200,"result":"issued"})", nullptr, "no result object"},
      {"no result", 200, R"({"code":200,"password":"abc"})", nullptr, "no result object"},
      {"not JSON", 200, "<html>this is not json</html>\n", nullptr, "not a JSON object"},
      {"cut off", 200, R"({"result":{"password":"abc")", nullptr, "not a JSON object"},
      {"something after the object", 200, R"({"result":{"password":"abc"}} x)", nullptr,
       "not a JSON object"},
      {"empty answer", 200, "", nullptr, "not a JSON object"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char out[64];
    memset(out, 'x', sizeof out);
    testing::internal::CaptureStdout();
    int rc = raw_password_from_answer(c.answer.c_str(), c.status, out, sizeof out);
    const std::string logged = testing::internal::GetCapturedStdout();
    if (c.password != nullptr) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(out, c.password);
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(out, "") << "nothing of a refused answer is kept";
      EXPECT_NE(logged.find(std::string("device service answer refused: ") + c.reason),
                std::string::npos)
          << logged;
      EXPECT_EQ(logged.find("abc"), std::string::npos) << "the password is never logged";
    }
  }
}

class SetAside : public ts_test::StationFixture {};

// The refused password is kept beside the new one, and at every moment the
// file holds one of them: the copy aside is made before the new one replaces
// the stored file (never a rename that leaves nothing behind).
TEST_F(SetAside, RefusedFileIsKeptAsideAndTheNewOneStored) {
  struct Case {
    const char *name;
    bool stored;         // a password file exists before
    const char *before;  // .refused before (nullptr: none)
  } cases[] = {
      {"stored password", true, nullptr},
      {"an older refused one is replaced", true, "RAW-older-refused"},
      {"nothing stored (the service was down at the first start)", false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::remove(work_file("mqttRawPassword").c_str());
    (void)std::remove(work_file("mqttRawPassword.refused").c_str());
    if (c.stored) {
      ASSERT_TRUE(ts_test::write_file(work_file("mqttRawPassword"), "RAW-secret-1"));
    }
    if (c.before != nullptr) {
      ASSERT_TRUE(ts_test::write_file(work_file("mqttRawPassword.refused"), c.before));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(credentials_replace_password("RAW-secret-2", 5), 0);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword")), "RAW-secret-2");
    struct stat st {};
    ASSERT_EQ(stat(work_file("mqttRawPassword").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (c.stored) {
      EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword.refused")), "RAW-secret-1");
      ASSERT_EQ(stat(work_file("mqttRawPassword.refused").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(logged.find("stored raw password refused by the broker 5 times, set aside as "
                            "mqttRawPassword.refused"),
                std::string::npos);
    } else {
      EXPECT_FALSE(ts_test::file_exists(work_file("mqttRawPassword.refused")));
      EXPECT_EQ(logged.find("set aside"), std::string::npos);
    }
    EXPECT_EQ(logged.find("RAW-secret"), std::string::npos);
  }
  EXPECT_EQ(credentials_replace_password("", 5), -1);
  EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword")), "RAW-secret-2");
}

// Without a device service to hand out a new password, a renewal keeps the
// stored one where it is (it used to be renamed aside, leaving the station
// nothing to sign in with after the reboot), and says so once, naming the
// settings that are missing (curl used to be run with an empty URL).
TEST_F(SetAside, RenewalWithoutTheServiceKeepsTheStoredPassword) {
  ASSERT_TRUE(ts_test::write_file(work_file("mqttRawPassword"), "RAW-secret-1"));
  EXPECT_EQ(credentials_renewal_check(), 0) << "nothing asked for";
  credentials_request_renewal(5);
  testing::internal::CaptureStdout();
  EXPECT_EQ(credentials_renewal_check(), -1);  // no device_service_url: nothing to ask
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(credentials_renewal_check(), 0) << "one renewal per request";
  EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword")), "RAW-secret-1");
  EXPECT_FALSE(ts_test::file_exists(work_file("mqttRawPassword.refused")));
  EXPECT_EQ(ts_test::count_occurrences(
                logged,
                "stored raw password refused by the broker 5 times and kept: there is no device "
                "service to ask (device_service_url, app_key, app_secret not set); it is used "
                "again"),
            1)
      << logged;
  EXPECT_EQ(logged.find("send_request"), std::string::npos) << logged;
  char out[64];
  EXPECT_EQ(credentials_take_renewed_password(out, sizeof out), 0);
}

// A renewal that brings no new password goes back to the one set aside when
// that one can be signed in with (it used to stay aside for good while a
// new, wrong password was refused on and on): the two change places.
TEST_F(SetAside, RenewalGoesBackToTheOneSetAsideWhenItCanBeSignedInWith) {
  const struct {
    const char *name;
    const char *stored;  // mqttRawPassword (nullptr: none)
    const char *aside;   // mqttRawPassword.refused (nullptr: none)
    bool back;           // goes back to the one set aside
    const char *line;
  } cases[] = {
      {"a password set aside", "RAW-new-wrong", "RAW-good-one", true,
       "raw password refused by the broker 1 time and there is no device service to ask "
       "(device_service_url, app_key, app_secret not set): going back to the one set aside, the "
       "refused one set aside as mqttRawPassword.refused; the next sign-in uses it"},
      {"the refused one itself set aside", "RAW-new-wrong", "RAW-new-wrong", false,
       "stored raw password refused by the broker 1 time and kept"},
      {"an empty file set aside", "RAW-new-wrong", "", false,
       "stored raw password refused by the broker 1 time and kept"},
      {"a line break set aside", "RAW-new-wrong", "RAW-good\n", false,
       "stored raw password refused by the broker 1 time and kept"},
      {"64 characters set aside", "RAW-new-wrong", "", false,
       "stored raw password refused by the broker 1 time and kept"},
      {"nothing set aside", "RAW-new-wrong", nullptr, false,
       "stored raw password refused by the broker 1 time and kept"},
      {"nothing stored", nullptr, nullptr, false,
       "raw password refused by the broker 1 time and kept: there is no device service to ask "
       "(device_service_url, app_key, app_secret not set); it is used again (no file "
       "mqttRawPassword holds it)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::remove(work_file("mqttRawPassword").c_str());
    (void)std::remove(work_file("mqttRawPassword.refused").c_str());
    if (c.stored != nullptr) {
      ASSERT_TRUE(ts_test::write_file(work_file("mqttRawPassword"), c.stored));
    }
    std::string aside = c.aside != nullptr ? c.aside : "";
    if (std::string(c.name) == "64 characters set aside")
      aside = std::string(64, 'p');
    if (c.aside != nullptr) {
      ASSERT_TRUE(ts_test::write_file(work_file("mqttRawPassword.refused"), aside));
    }
    station_raw_password_set("RAW-new-wrong");
    credentials_request_renewal(1);
    testing::internal::CaptureStdout();
    const int rc = credentials_renewal_check();
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    EXPECT_EQ(logged.find("RAW-"), std::string::npos) << "no password is logged";
    char out[64];
    if (c.back) {
      EXPECT_EQ(rc, 1);
      EXPECT_STREQ(station_raw_password_for_tests(), c.aside);
      EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword")), c.aside);
      EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword.refused")), c.stored);
      char expected[32];
      ASSERT_EQ(hmacsha1(c.aside, "", expected, sizeof expected), 28);
      ASSERT_EQ(credentials_take_renewed_password(out, sizeof out), 28);
      EXPECT_STREQ(out, expected);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(station_raw_password_for_tests(), "RAW-new-wrong");
      EXPECT_EQ(ts_test::file_exists(work_file("mqttRawPassword")), c.stored != nullptr);
      if (c.stored != nullptr) {
        EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword")), c.stored);
      }
      EXPECT_EQ(ts_test::read_file(work_file("mqttRawPassword.refused")), aside);
      EXPECT_EQ(credentials_take_renewed_password(out, sizeof out), 0);
    }
  }
}

// A password handed over by a renewal gets one refusal before the next
// renewal, until it has signed in once; then the usual five again.
TEST_F(SetAside, AHandedOverPasswordIsOnTrialUntilItSignsIn) {
  ASSERT_TRUE(ts_test::write_file(work_file("mqttRawPassword"), "RAW-new-wrong"));
  ASSERT_TRUE(ts_test::write_file(work_file("mqttRawPassword.refused"), "RAW-good-one"));
  station_raw_password_set("RAW-new-wrong");
  count_add(g_counters.cloud_connections);  // whatever came before has signed in
  EXPECT_EQ(credentials_refusals_before_renewal(), kRefusalsBeforeSetAside);
  credentials_request_renewal(5);
  testing::internal::CaptureStdout();
  ASSERT_EQ(credentials_renewal_check(), 1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(credentials_refusals_before_renewal(), kRefusalsBeforeSetAside)
      << "not yet handed to the session";
  char out[64];
  ASSERT_EQ(credentials_take_renewed_password(out, sizeof out), 28);
  EXPECT_EQ(credentials_refusals_before_renewal(), 1);
  count_add(g_counters.cloud_connections);
  EXPECT_EQ(credentials_refusals_before_renewal(), kRefusalsBeforeSetAside);
}

// Which device-service settings are missing, by name.
TEST(DeviceServiceSettings, TheMissingOnesAreNamed) {
  const station_settings saved = g_settings;
  const struct {
    const char *url, *key, *secret;
    bool set;
    const char *missing;
  } cases[] = {
      {"", "", "", false, "device_service_url, app_key, app_secret"},
      {"https://ds.example/device/modifyRegisterInfo", "", "", false, "app_key, app_secret"},
      {"", "AK", "AS", false, "device_service_url"},
      {"https://ds.example/device/modifyRegisterInfo", "AK", "", false, "app_secret"},
      {"https://ds.example/device/modifyRegisterInfo", "AK", "AS", true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.missing);
    (void)snprintf(g_settings.device_service_url, sizeof g_settings.device_service_url, "%s",
                   c.url);
    (void)snprintf(g_settings.app_key, sizeof g_settings.app_key, "%s", c.key);
    (void)snprintf(g_settings.app_secret, sizeof g_settings.app_secret, "%s", c.secret);
    char missing[64];
    EXPECT_EQ(credentials_device_service_set(missing, sizeof missing), c.set);
    EXPECT_STREQ(missing, c.missing);
  }
  g_settings = saved;
}

}  // namespace
