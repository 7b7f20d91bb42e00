// The cloud-side test doubles themselves: the sign-in checking broker, the
// HTTPS device service and the cloud client. Later tests trust these, so a
// double that accepts a wrong sign-in or request would hide station faults.
#include <gtest/gtest.h>

#include "cloud/md5.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/devservice_fixture.h"

using namespace std::chrono_literals;

namespace {

// Signs in with mosquitto_pub as a station would; true when the broker took it.
bool station_like_publish(int port, const std::string &user, const std::string &client_id,
                          const std::string &password) {
  // At QoS 1 mosquitto_pub waits for the broker's acknowledgement before it exits, so exit status
  // 0 means the sign-in was accepted and the message was taken. A refused sign-in ends in a
  // nonzero status, and a client that hangs past the wait counts as not admitted.
  ts_test::Child c;
  if (!c.start(
          {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", user,
           "-P", password, "-i", client_id, "-t", "iot/10045/message/report", "-m", "y", "-q", "1"},
          {}, "")) {
    return false;
  }
  int status = -1;
  return c.wait_exit(10s, &status) && status == 0;
}

std::string derive(const std::string &raw, const std::string &client_id) {
  // An HMAC-SHA1 is 20 bytes, which base64 turns into 28 characters; with the terminating null
  // that is 29, so 32 is enough. The check is an EXPECT because ASSERT macros cannot be used in a
  // function that returns a value.
  char out[32];
  EXPECT_EQ(hmacsha1(raw.c_str(), client_id.c_str(), out, sizeof out), 28);
  return out;
}

TEST(CloudDoubles, BrokerAdmitsOnlyTheCloudSignIn) {
  ts_test::TempDir tmp;
  ts_test::Broker broker(tmp.file("broker"));
  ts_test::BrokerOptions o;
  o.auth = true;
  o.devices["SN0001"] = "raw-secret-1";
  ASSERT_TRUE(broker.start(o)) << broker.log();
  const std::string id = "SN0001|signmethod=hmacsha1|timestamp=1745000000123";
  // Only the first row may pass. In the last two rows the password is derived correctly from the
  // very client id that is sent, so the refusal has to come from the serial or the form of the id,
  // not from a password mismatch.
  struct Case {
    const char *name;
    std::string user, client_id, password;
    bool admitted;
  } cases[] = {
      {"right derivation", "SN0001", id, derive("raw-secret-1", id), true},
      {"key and message swapped", "SN0001", id, derive(id, "raw-secret-1"), false},
      {"wrong raw password", "SN0001", id, derive("raw-secret-2", id), false},
      {"raw password sent as is", "SN0001", id, "raw-secret-1", false},
      {"unknown serial", "SN0002", "SN0002|signmethod=hmacsha1|timestamp=1",
       derive("raw-secret-1", "SN0002|signmethod=hmacsha1|timestamp=1"), false},
      {"client id of another form", "SN0001", "SN0001-1745000000123",
       derive("raw-secret-1", "SN0001-1745000000123"), false},
  };
  // Each attempt ends before the next begins, which keeps the broker's records in the order of the
  // rows.
  for (const auto &c : cases) {
    EXPECT_EQ(station_like_publish(broker.port(), c.user, c.client_id, c.password), c.admitted)
        << c.name;
  }
  auto records = broker.auth_records();
  // Refused attempts are recorded too, one record per row. This must hold before records[0] is
  // read.
  ASSERT_EQ(records.size(), std::size(cases));
  EXPECT_EQ(records[0], "accept SN0001 " + id);
  // The prefix matches both raw passwords in the table, including the one a row sends underived.
  for (const auto &line : records)
    EXPECT_EQ(line.find("raw-secret"), std::string::npos) << line;
}

TEST(CloudDoubles, BrokerRestartsOnTheSamePortAndSubscriberFollows) {
  ts_test::TempDir tmp;
  ts_test::Broker broker(tmp.file("broker"));
  ts_test::BrokerOptions o;
  o.auth = true;
  ASSERT_TRUE(broker.start(o));
  const int port = broker.port();
  ts_test::CloudSubscriber sub;
  ASSERT_TRUE(sub.start(port, "iot/#", tmp.path()));
  ASSERT_TRUE(ts_test::cloud_publish(port, "iot/a", "{ \"k\": \"v\" }"));
  ASSERT_TRUE(sub.wait_count(1, 10s));
  EXPECT_EQ(sub.messages()[0].topic, "iot/a");
  // A broker delivers at the lower of the publish and subscription QoS, so 2 here shows that both
  // sides used 2.
  EXPECT_EQ(sub.messages()[0].qos, 2);
  EXPECT_EQ(sub.messages()[0].payload, "{ \"k\": \"v\" }");

  ASSERT_TRUE(broker.restart());
  EXPECT_EQ(broker.port(), port);
  // The first SUBACK belongs to the original connection, the second shows that the subscription
  // was renewed. Publishing "second" earlier could lose it, as nobody might be subscribed yet.
  ASSERT_TRUE(ts_test::wait_until([&] { return sub.subacks() >= 2; }, 20s));
  ASSERT_TRUE(ts_test::cloud_publish(port, "iot/b", "second"));
  ASSERT_TRUE(sub.wait_count(2, 10s));
  EXPECT_EQ(sub.messages()[1].payload, "second");
}

// Sends the request with curl the way the station must: digest over the
// spaced form plus the secret, compact body.
std::string ask(const ts_test::DevService &svc, const std::string &key, const std::string &body,
                const std::string &digest_text, const std::string &dir) {
  char digest[256];
  EXPECT_EQ(
      get_base64_md5_from_string(digest, sizeof digest, digest_text.data(), digest_text.size()), 0);
  // The cases share one output file, so the old one goes first; otherwise a failed curl would
  // leave the previous answer to be read as its own.
  const std::string out = dir + "/curl.out";
  (void)unlink(out.c_str());
  ts_test::Child c;
  // curl's own 20 s limit runs out before the 30 s wait below, so a stalled request ends by
  // itself. CURL_CA_BUNDLE makes curl verify the service against the double's own certificates.
  EXPECT_TRUE(c.start({"/usr/bin/curl", "-q", "-sS", "--max-time", "20", "-X", "POST", "-H",
                       "x-appKey:" + key, "-H", std::string("x-datadigest:") + digest, "-H",
                       "Content-Type: application/json", "-d", body, svc.url()},
                      {{"CURL_CA_BUNDLE", svc.ca_bundle()}}, out));
  int status = -1;
  EXPECT_TRUE(c.wait_exit(30s, &status));
  return ts_test::read_file(out);
}

TEST(CloudDoubles, DeviceServiceChecksKeyDigestAndBody) {
  ts_test::TempDir tmp;
  ts_test::DevService svc(tmp.file("svc"));
  ts_test::DevServiceOptions o;
  o.app_key = "key-123";
  o.app_secret = "secret-456";
  o.serial = "SN0001";
  o.old_password = "12345";
  o.password = "raw-pw";
  ASSERT_TRUE(svc.start(o));
  const std::string spaced = "{ \"deviceId\": \"SN0001\", \"oldPassword\": \"12345\" }";
  const std::string compact = "{\"deviceId\":\"SN0001\",\"oldPassword\":\"12345\"}";
  // Each refused row differs from the good one in a single field, so its verdict can be pinned to
  // that field. The digest text is separate from the body because a correct request signs the
  // spaced form but sends the compact one.
  struct Case {
    const char *name;
    std::string key, body, digest_text, verdict;
  } cases[] = {
      {"good", "key-123", compact, spaced + "secret-456", "ok"},
      {"wrong key", "key-000", compact, spaced + "secret-456", "bad-key"},
      {"digest over compact form", "key-123", compact, compact + "secret-456", "bad-digest"},
      {"digest without secret", "key-123", compact, spaced, "bad-digest"},
      {"spaced body sent", "key-123", spaced, spaced + "secret-456", "bad-body"},
  };
  for (const auto &c : cases) {
    std::string answer = ask(svc, c.key, c.body, c.digest_text, tmp.path());
    if (c.verdict == "ok") {
      EXPECT_EQ(answer, "{\"code\":200,\"result\":{\"password\":\"raw-pw\"}}\n") << c.name;
    } else {
      // The wording of a refusal is left open here; the exact reason is checked against the
      // service's recorded verdicts below.
      EXPECT_EQ(answer.find("raw-pw"), std::string::npos) << c.name;
    }
  }
  auto verdicts = svc.requests();
  ASSERT_EQ(verdicts.size(), std::size(cases));
  for (size_t i = 0; i < verdicts.size(); i++)
    EXPECT_EQ(verdicts[i], cases[i].verdict);
}

}  // namespace
