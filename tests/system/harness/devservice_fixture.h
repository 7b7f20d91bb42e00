// Test device service: tools/devservice/devservice.py over HTTPS on 127.0.0.1.
//
// The first start makes a test CA and a server certificate for 127.0.0.1 with
// the openssl tool in the fixture's folder; ca_bundle() is the file to give
// the station's curl through CURL_CA_BUNDLE. With trusted_cert off the server
// presents a certificate of another, untrusted CA (invalid TLS). The double
// checks x-appKey, the digest and the compact body (see devservice.py) and
// answers as `mode` says. requests() lists one verdict per request received
// ("ok", "bad-key", "bad-digest", ...); it never holds a secret. stop() and the
// destructor end the server whatever happened.
//
//   ts_test::DevService svc(tmp.file("svc"));
//   ts_test::DevServiceOptions o;  // fill app_key, app_secret, serial, ...
//   ASSERT_TRUE(svc.start(o));
//   env["CURL_CA_BUNDLE"] = svc.ca_bundle();  settings: device_service_url = svc.url()
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support_common.h"

namespace ts_test {

struct DevServiceOptions {
  std::string app_key;       // expected x-appKey
  std::string app_secret;    // mixed into the expected digest
  std::string serial;        // expected "deviceId"
  std::string old_password;  // expected "oldPassword"
  std::string password;      // raw password answered in mode "ok"/"slow"/"multiline"
  // ok, slow, hang, close, garbage, huge, multiline, result_string, long_password,
  // number_password, error_password, null_password, null_text, object_password,
  // escaped_newline, raw_newline (see tools/devservice/devservice.py)
  std::string mode = "ok";
  double delay_s = 5;         // mode slow
  long huge_bytes = 1 << 20;  // mode huge
  bool trusted_cert = true;   // false: certificate from an untrusted CA
};

class DevService {
 public:
  explicit DevService(const std::string &dir);
  ~DevService();
  DevService(const DevService &) = delete;
  DevService &operator=(const DevService &) = delete;

  // Returns false when the certificates could not be made or the server did
  // not come up within 10 s (see dir()/devservice.out).
  bool start(const DevServiceOptions &options);
  void stop();

  int port() const {
    return port_;
  }
  // https://127.0.0.1:<port>/device/modifyRegisterInfo; also usable while
  // stopped (a service that is down).
  std::string url() const;
  std::string ca_bundle() const {
    return dir_ + "/ca.pem";
  }
  std::vector<std::string> requests() const;
  const std::string &dir() const {
    return dir_;
  }

 private:
  bool make_certs();
  std::string dir_;
  int port_ = -1;
  std::unique_ptr<Child> child_;
};

}  // namespace ts_test
