// Test device service fixture. See devservice_fixture.h.
#include "system/harness/devservice_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "system/harness/broker_fixture.h"

namespace ts_test {

DevService::DevService(const std::string &dir) : dir_(dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // Picked once for the object's lifetime, so url() stays the same across stop() and start() and a
  // station's settings remain valid.
  port_ = free_port();
}

DevService::~DevService() {
  stop();
}

bool DevService::make_certs() {
  // These two files stand for the whole set, because the rogue certificate is made last. Reusing
  // them keeps the ca.pem that a station was already given valid after a restart.
  if (file_exists(dir_ + "/server.pem") && file_exists(dir_ + "/rogue.pem"))
    return true;
  const std::string san = "IP:127.0.0.1,DNS:localhost";
  // Each CA is made before the certificate it signs, and the first failure ends the chain. Both
  // server certificates carry the same name and addresses, so the issuing CA is what makes a
  // client refuse the rogue one.
  return make_test_cert(dir_, "ca", "", "tagstation test CA", "", "") &&
         make_test_cert(dir_, "server", "ca", "127.0.0.1", san, "serverAuth") &&
         make_test_cert(dir_, "rogueca", "", "untrusted test CA", "", "") &&
         make_test_cert(dir_, "rogue", "rogueca", "127.0.0.1", san, "serverAuth");
}

bool DevService::start(const DevServiceOptions &o) {
  stop();
  if (!make_certs())
    return false;
  // A ready file left by an earlier run would end the wait below before the new server is
  // listening.
  const std::string ready = dir_ + "/ready";
  (void)unlink(ready.c_str());
  const std::string name = o.trusted_cert ? "server" : "rogue";
  child_ = std::make_unique<Child>();
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(TAGSTATION_SOURCE_DIR) + "/tools/devservice/devservice.py",
      "--port",
      std::to_string(port_),
      "--cert",
      dir_ + "/" + name + ".pem",
      "--key",
      dir_ + "/" + name + ".key",
      "--app-key",
      o.app_key,
      "--app-secret",
      o.app_secret,
      "--serial",
      o.serial,
      "--old-password",
      o.old_password,
      "--password",
      o.password,
      "--mode",
      o.mode,
      "--delay",
      std::to_string(o.delay_s),
      "--huge-bytes",
      std::to_string(o.huge_bytes),
      "--record",
      dir_ + "/requests",
      "--ready",
      ready};
  if (!child_->start(argv, {}, dir_ + "/devservice.out"))
    return false;
  Child *c = child_.get();
  // The wait ends on readiness or on an early exit. The checks after it demand both a live process
  // and the file, so a server that became ready and then died counts as failed.
  return wait_until([&] { return !c->running() || file_exists(ready); },
                    std::chrono::seconds(10)) &&
         c->running() && file_exists(ready);
}

void DevService::stop() {
  if (!child_)
    return;
  child_->kill_now(9);
  (void)child_->wait_exit(std::chrono::seconds(5), nullptr);
  child_.reset();
}

std::string DevService::url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/device/modifyRegisterInfo";
}

std::vector<std::string> DevService::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_ + "/requests"));
  for (std::string line; std::getline(in, line);) {
    // The prefix is 8 characters long: "request bad-key" gives "bad-key". Other lines are skipped.
    if (line.rfind("request ", 0) == 0)
      out.push_back(line.substr(8));
  }
  return out;
}

}  // namespace ts_test
