// Settings file: defaults, every key, and one clear line for every problem.
#include "base/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/raii.h"
#include "support_common.h"

using ts_test::write_file;

// Exercises the settings loader and the start-up check for a broker against small files written to
// a temporary directory. A test hands text to the fixture, which writes it out, has settings_load
// parse it and keeps the return code and the message; the parsed values are then read from the
// global g_settings. Since that global outlives a test, an expectation holds only for the load
// just before it. Large tables pair file contents with the exact message wanted, so a change of
// wording or line numbering in the loader shows up here. The TLS cases also need real key
// material, which a helper generates with libcrypto.
class SettingsTest : public ::testing::Test {
 protected:
  // Loads `content` from a file; returns the result, the message in err_.
  int load(const std::string &content) {
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function returning int. If the write fails, the test is marked failed and the load still
    // goes ahead.
    EXPECT_TRUE(write_file(path_, content));
    // Zeroed for each call, so a load that writes no message leaves err_ empty instead of holding
    // the text of an earlier failure.
    char err[512] = {};
    int rc = settings_load(path_.c_str(), err, sizeof err);
    err_ = err;
    return rc;
  }
  ts_test::TempDir dir_;
  // Must stay declared after dir_: members are initialised in the order of declaration, and this
  // initialiser already calls dir_.
  std::string path_ = dir_.file("station.conf");
  std::string err_;
};

// The lines differ in spacing as well as in key: no blanks around '=', leading and trailing
// blanks, tabs, a carriage return before the newline, an empty line and a comment after a value.
// The expectations below therefore pin the trimming too.
TEST_F(SettingsTest, EveryKey) {
  ASSERT_EQ(load("# station\n"
                 "workdir = /srv/station\n"
                 "uart_send=/dev/a\n"
                 "  uart_recv_data =  /dev/b  \n"
                 "uart_recv_back\t=\t/dev/c\r\n"
                 "\n"
                 "board = sim   # simulated\n"
                 "board_sim_dir = /tmp/b\n"
                 "probe_hosts = 127.0.0.1   127.0.0.2\n"
                 "mqtt_host = broker.local\n"
                 "mqtt_port = 18830\n"
                 "device_service_url = https://127.0.0.1:8443/device/modifyRegisterInfo\n"
                 "app_key = K1\n"
                 "app_secret = S1\n"
                 "old_password = P1\n"
                 "product_id = 20001\n"
                 "package_public_key = /etc/k.pub\n"
                 "package_max_bytes = 1000000000000\n"
                 "gate_timeout_s = 30\n"
                 "uplink_buffer = 100000\n"
                 "mqtt_reboot_failures = 1000\n"
                 "mqtt_keepalive_s = 3600\n"
                 "control_socket = /run/ts/control\n"
                 "metrics_file = /var/lib/ne/ts.prom\n"
                 "metrics_interval_s = 5\n"
                 "log_max_mb = 512\n"),
            0)
      << err_;
  EXPECT_STREQ(g_settings.workdir, "/srv/station");
  EXPECT_STREQ(g_settings.uart_send, "/dev/a");
  // The file has two blanks before this value and two after it; the exact compare shows that both
  // ends are trimmed.
  EXPECT_STREQ(g_settings.uart_recv_data, "/dev/b");
  // Written with tabs around '=' and a CRLF ending. A '\r' left on the value would make a device
  // path that cannot be opened.
  EXPECT_STREQ(g_settings.uart_recv_back, "/dev/c");
  // The line reads "sim   # simulated", so the comment and the blanks before it must be gone
  // before the word is compared.
  EXPECT_EQ(g_settings.board, BOARD_SIM);
  EXPECT_STREQ(g_settings.board_sim_dir, "/tmp/b");
  // Three blanks stand between the two addresses and count as one separator; otherwise the second
  // slot would come out empty.
  EXPECT_STREQ(g_settings.probe_hosts[0], "127.0.0.1");
  EXPECT_STREQ(g_settings.probe_hosts[1], "127.0.0.2");
  EXPECT_STREQ(g_settings.mqtt_host, "broker.local");
  EXPECT_EQ(g_settings.mqtt_port, 18830);
  EXPECT_STREQ(g_settings.device_service_url, "https://127.0.0.1:8443/device/modifyRegisterInfo");
  EXPECT_STREQ(g_settings.app_key, "K1");
  EXPECT_STREQ(g_settings.app_secret, "S1");
  EXPECT_STREQ(g_settings.old_password, "P1");
  EXPECT_STREQ(g_settings.product_id, "20001");
  EXPECT_STREQ(g_settings.package_public_key, "/etc/k.pub");
  // 10^12 does not fit in 32 bits, so this fails if the field or its parser is narrowed to int.
  EXPECT_EQ(g_settings.package_max_bytes, 1000000000000LL);
  EXPECT_EQ(g_settings.gate_timeout_s, 30);
  // This value and the next two (1000 failures, 3600 seconds) are the highest their keys take. The
  // problem table below refuses 100001, 1001 and 3601, so the two tests together fix the bounds as
  // inclusive.
  EXPECT_EQ(g_settings.uplink_buffer, 100000);
  EXPECT_EQ(g_settings.mqtt_reboot_failures, 1000);
  EXPECT_EQ(g_settings.mqtt_keepalive_s, 3600);
  EXPECT_STREQ(g_settings.control_socket, "/run/ts/control");
  EXPECT_STREQ(g_settings.metrics_file, "/var/lib/ne/ts.prom");
  EXPECT_EQ(g_settings.metrics_interval_s, 5);
  EXPECT_EQ(g_settings.log_max_mb, 512);
}

// The file sets board alone, the one key that must be given. When the whole suite runs in one
// process, other tests have already changed g_settings, so this also shows that a load starts from
// the defaults and not from the values of the last file.
TEST_F(SettingsTest, Defaults) {
  ASSERT_EQ(load("board = real\n"), 0) << err_;
  EXPECT_STREQ(g_settings.workdir, "/root");
  EXPECT_STREQ(g_settings.uart_send, "/dev/ttyS0");
  EXPECT_STREQ(g_settings.uart_recv_data, "/dev/ttyS4");
  EXPECT_STREQ(g_settings.uart_recv_back, "/dev/ttysWK0");
  EXPECT_STREQ(g_settings.probe_hosts[0], "8.8.8.8");
  EXPECT_STREQ(g_settings.probe_hosts[1], "8.8.4.4");
  // An empty broker is fine for settings_load. It is settings_check_station that refuses it, see
  // StationNeedsABroker.
  EXPECT_STREQ(g_settings.mqtt_host, "");
  EXPECT_EQ(g_settings.mqtt_port, 1883);
  EXPECT_STREQ(g_settings.product_id, "10045");
  EXPECT_STREQ(g_settings.package_public_key, "/etc/tagstation/package.pub");
  // 64 MiB: 64 * 1024 * 1024 = 67108864.
  EXPECT_EQ(g_settings.package_max_bytes, 67108864);
  EXPECT_EQ(g_settings.gate_timeout_s, 0);
  EXPECT_EQ(g_settings.uplink_buffer, 0);
  EXPECT_EQ(g_settings.mqtt_reboot_failures, 5);
  EXPECT_EQ(g_settings.mqtt_keepalive_s, 30);
  // 0 stands for no bound, not for a log of no size.
  EXPECT_EQ(g_settings.log_max_mb, 0);
  EXPECT_STREQ(g_settings.control_socket, "");
  EXPECT_STREQ(g_settings.metrics_file, "");
  EXPECT_EQ(g_settings.metrics_interval_s, 15);
}

// The uplink window: 16 and the broker's 20 unless set; "auto" is 0.
TEST_F(SettingsTest, UplinkWindowTakesANumberOrAuto) {
  struct Case {
    std::string lines;
    int32_t window;
    int32_t broker;
  };
  // Storing "auto" as 0 cannot clash with a number from the file, because "uplink_window = 0" is
  // refused as outside 1 to 1000. The last two rows load both ends of that range, and the last one
  // the top of the broker's range, 65535.
  const Case cases[] = {
      {"", 16, 20},
      {"uplink_window = auto\n", 0, 20},
      {"uplink_window = 1\nmqtt_broker_inflight = 5\n", 1, 5},
      {"uplink_window = 1000\nmqtt_broker_inflight = 65535\n", 1000, 65535},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    ASSERT_EQ(load("board = real\n" + c.lines), 0) << err_;
    EXPECT_EQ(g_settings.uplink_window, c.window);
    EXPECT_EQ(g_settings.mqtt_broker_inflight, c.broker);
  }
}

TEST_F(SettingsTest, EveryProblemIsOneLineWithFileAndLine) {
  const std::string ok = "board = sim\nboard_sim_dir = /tmp/b\n";
  struct Case {
    std::string content;
    std::string problem;  // the message is "settings <file>[ line N]: <problem>"
  };
  // Problems of the file as a whole, such as a missing board, have no line number. 99999999999
  // fits in 64 bits but not in the setting, hence "out of range"; 99999999999999999999 does not
  // even fit in 64 bits and is called no whole number. The case with a NUL byte passes its length,
  // 14, since a plain C string would end at the NUL. The literal after "\xC2\xA0" is split because
  // the 'b' of "board" would otherwise be read as one more hex digit.
  const Case cases[] = {
      {"", ": missing key \"board\" (real or sim)"},
      {"workdir = /x\n", ": missing key \"board\" (real or sim)"},
      {"board = sim\n", ": board = sim needs board_sim_dir"},
      {"board = fake\n", " line 1: board: board must be \"real\" or \"sim\""},
      {"board =\n", " line 1: board: board must be \"real\" or \"sim\""},
      {ok + "colour = red\n", " line 3: unknown key \"colour\""},
      {ok + "just words\n", " line 3: expected \"key = value\""},
      {ok + "product_id = a-B_9\nx\n", " line 4: expected \"key = value\""},
      {ok + "= value\n", " line 3: unknown key \"\""},
      {ok + "board = real\n", " line 3: key \"board\" given twice"},
      {ok + "mqtt_port = 18x\n", " line 3: mqtt_port: value must be a whole number"},
      {ok + "mqtt_port =\n", " line 3: mqtt_port: value must be a whole number"},
      {ok + "mqtt_port = 0\n", " line 3: mqtt_port: value must be a port, 1 to 65535"},
      {ok + "mqtt_port = 65536\n", " line 3: mqtt_port: value must be a port, 1 to 65535"},
      {ok + "mqtt_port = -1\n", " line 3: mqtt_port: value must not be negative"},
      {ok + "gate_timeout_s = 99999999999\n", " line 3: gate_timeout_s: value out of range"},
      {ok + "uplink_buffer = 100001\n",
       " line 3: uplink_buffer: value must be 0 to 100000 (messages kept while offline)"},
      {ok + "uplink_buffer = -5\n", " line 3: uplink_buffer: value must not be negative"},
      {ok + "uplink_buffer = 50 messages\n",
       " line 3: uplink_buffer: value must be a whole number"},
      {ok + "package_max_bytes = 99999999999999999999\n",
       " line 3: package_max_bytes: value must be a whole number"},
      {ok + "probe_hosts = 127.0.0.1\n", " line 3: probe_hosts: probe_hosts takes two addresses"},
      {ok + "probe_hosts = 1.1.1.1 2.2.2.2 3.3.3.3\n",
       " line 3: probe_hosts: probe_hosts takes two addresses"},
      {ok + "probe_hosts = localhost 127.0.0.1\n",
       " line 3: probe_hosts: probe_hosts takes dotted-decimal IPv4 addresses"},
      {ok + "workdir =\n", " line 3: workdir: value must not be empty"},
      {"board = sim\nboard_sim_dir = board\n",
       " line 2: board_sim_dir: value must be an absolute path"},
      {ok + "app_key = " + std::string(40, 'k') + "\n", " line 3: app_key: value too long"},
      {ok + "product_id = 123456789\n", " line 3: product_id: value too long"},
      {ok + "mqtt_host = " + std::string(3000, 'h') + "\n", " line 3: line too long"},
      {ok + std::string("app_key = a\0b\n", 14), " line 3: binary content"},
      {ok + "app_key = \x1b[31m\n", " line 3: binary content"},
      {std::string("\x7f\x45\x4c\x46\x02\x01\x01\x00", 8), " line 1: binary content"},
      // A byte-order mark is named, not left invisible in a key name.
      {"\xEF\xBB\xBF" + ok,
       " line 1: starts with a UTF-8 byte-order mark (bytes EF BB BF); save the file without it"},
      {"\xEF\xBB\xBF# settings\n" + ok,
       " line 1: starts with a UTF-8 byte-order mark (bytes EF BB BF); save the file without it"},
      // Text where a key belongs is shown only when it looks like a key name.
      {ok + "mqtt_hots = 127.0.0.1\n", " line 3: unknown key \"mqtt_hots\""},
      {ok + "Board = sim\n",
       " line 3: unknown key (not shown: a key name is lower-case letters and '_')"},
      {ok + "\xC2\xA0"
            "board = sim\n",
       " line 3: unknown key (not shown: a key name is lower-case letters and '_')"},
      // The product id is part of every topic: no MQTT wildcards, no '/'.
      {ok + "product_id = +\n",
       " line 3: product_id: value may hold letters, digits, '-' and '_' only"},
      {ok + "product_id = 100+\n",
       " line 3: product_id: value may hold letters, digits, '-' and '_' only"},
      {ok + "product_id = 1/2\n",
       " line 3: product_id: value may hold letters, digits, '-' and '_' only"},
      {ok + "product_id = a b\n",
       " line 3: product_id: value may hold letters, digits, '-' and '_' only"},
      {ok + "product_id = \xC3\xA9\n",
       " line 3: product_id: value may hold letters, digits, '-' and '_' only"},
      {ok + "product_id =\n", " line 3: product_id: value must not be empty"},
      {ok + "mqtt_tls = yes\n", " line 3: mqtt_tls: value must be \"on\" or \"off\""},
      {ok + "mqtt_availability = 1\n",
       " line 3: mqtt_availability: value must be \"on\" or \"off\""},
      {ok + "mqtt_qos = 0\n", " line 3: mqtt_qos: value must be 2 or 1"},
      {ok + "command_fields = new\n",
       " line 3: command_fields: value must be \"kept\" or \"fresh\""},
      {ok + "command_fields =\n", " line 3: command_fields: value must be \"kept\" or \"fresh\""},
      {ok + "report_key_presses = on\n", " line 3: report_key_presses: value must be 0 or 1"},
      {ok + "report_firmware_outcome = 2\n",
       " line 3: report_firmware_outcome: value must be 0 or 1"},
      {ok + "mqtt_qos =\n", " line 3: mqtt_qos: value must be 2 or 1"},
      {ok + "mqtt_cert_file = /c.pem\n",
       " line 3: mqtt_cert_file needs mqtt_key_file as well (both or neither)"},
      {ok + "mqtt_tls = on\nmqtt_key_file = /k.pem\n",
       " line 4: mqtt_key_file needs mqtt_cert_file as well (both or neither)"},
      {ok + "mqtt_tls = on\nmqtt_ca_file = /nonexistent/ca.pem\n",
       " line 4: mqtt_ca_file: cannot open /nonexistent/ca.pem: No such file or directory"},
      {ok + "control_socket = run/control\n",
       " line 3: control_socket: value must be empty or an absolute path"},
      {ok + "control_socket = /" + std::string(120, 's') + "\n",
       " line 3: control_socket: value too long"},
      {ok + "metrics_file = ts.prom\n",
       " line 3: metrics_file: value must be empty or an absolute path"},
      {ok + "metrics_interval_s = 0\n",
       " line 3: metrics_interval_s: value must be 1 to 86400 seconds"},
      {ok + "metrics_interval_s = 86401\n",
       " line 3: metrics_interval_s: value must be 1 to 86400 seconds"},
      {ok + "mqtt_reboot_failures = 1001\n",
       " line 3: mqtt_reboot_failures: value must be 0 (never reboot) to 1000 failures"},
      {ok + "mqtt_reboot_failures = -1\n",
       " line 3: mqtt_reboot_failures: value must not be negative"},
      {ok + "mqtt_reboot_failures = five\n",
       " line 3: mqtt_reboot_failures: value must be a whole number"},
      {ok + "mqtt_reboot_failures =\n",
       " line 3: mqtt_reboot_failures: value must be a whole number"},
      {ok + "mqtt_keepalive_s = 1\n", " line 3: mqtt_keepalive_s: value must be 2 to 3600 seconds"},
      {ok + "mqtt_keepalive_s = 3601\n",
       " line 3: mqtt_keepalive_s: value must be 2 to 3600 seconds"},
      {ok + "mqtt_keepalive_s = -30\n", " line 3: mqtt_keepalive_s: value must not be negative"},
      {ok + "log_max_mb = 1048577\n",
       " line 3: log_max_mb: value must be 0 (no bound) to 1048576 MiB"},
      {ok + "log_max_mb = -1\n", " line 3: log_max_mb: value must not be negative"},
      {ok + "log_max_mb = 1G\n", " line 3: log_max_mb: value must be a whole number"},
      {ok + "uplink_window = 0\n",
       " line 3: uplink_window: value must be auto or 1 to 1000 messages"},
      {ok + "uplink_window = 1001\n",
       " line 3: uplink_window: value must be auto or 1 to 1000 messages"},
      {ok + "uplink_window = Auto\n", " line 3: uplink_window: value must be a whole number"},
      {ok + "uplink_window = -16\n", " line 3: uplink_window: value must not be negative"},
      {ok + "mqtt_broker_inflight = 0\n",
       " line 3: mqtt_broker_inflight: value must be 1 to 65535 messages"},
      {ok + "mqtt_broker_inflight = 65536\n",
       " line 3: mqtt_broker_inflight: value must be 1 to 65535 messages"},
  };
  for (const Case &c : cases) {
    // Traces the expected message and not the content, which in some cases holds control bytes or
    // thousands of characters.
    SCOPED_TRACE(c.problem);
    EXPECT_EQ(load(c.content), -1);
    // Compares the whole message, path included, so extra text or a second problem tacked on fails
    // as well.
    EXPECT_EQ(err_, "settings " + path_ + c.problem);
    EXPECT_EQ(err_.find('\n'), std::string::npos);
  }
}

TEST_F(SettingsTest, SecretsNeverAppearInMessages) {
  EXPECT_EQ(load("board = real\napp_secret = " + std::string(80, 'S') + "\n"), -1);
  // Looks for four letters and not all 80, so a shortened echo of the value is caught too. The key
  // name in the message has a lower-case 's' and cannot match.
  EXPECT_EQ(err_.find("SSSS"), std::string::npos) << err_;
  // The control byte comes after the password, so the line is refused when the password has
  // already been read, and the message must still leave it out.
  EXPECT_EQ(load("board = real\nold_password = hunter2 \x01\n"), -1);
  EXPECT_EQ(err_.find("hunter2"), std::string::npos) << err_;
  // A secret pasted on a line of its own, as it came: Base64 ends in '=',
  // so the line parses as an unknown key holding the secret. It was echoed.
  for (const char *line : {"c2VjcmV0LXBhc3N3b3Jk==", "Hunter2=", "S3cr3t = x", "K1-AB=="}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(load(std::string("board = real\n") + line + "\n"), -1);
    // Keeps the part before the first blank or '=', which is what the parser takes for the key:
    // "S3cr3t = x" gives "S3cr3t" and "K1-AB==" gives "K1-AB". Each of the four holds a capital or
    // a digit, so none has the form of a key name and none may be shown.
    std::string secret(line, strcspn(line, " ="));
    EXPECT_EQ(err_.find(secret), std::string::npos) << err_;
    EXPECT_NE(err_.find("line 2: unknown key (not shown"), std::string::npos) << err_;
  }
}

TEST_F(SettingsTest, OddFiles) {
  // One buffer serves all the calls in this test, so each refusal has to replace the text of the
  // one before it.
  char err[512] = {};
  std::string missing = dir_.file("nope.conf");
  EXPECT_EQ(settings_load(missing.c_str(), err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "settings " + missing + ": cannot open: No such file or directory");

  std::string folder = dir_.file("folder.conf");
  // Opening a directory for reading succeeds on POSIX systems, so the refusal has to come from a
  // check of the file type and not from a failed open.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(settings_load(folder.c_str(), err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "settings " + folder + ": not a regular file");

  std::string huge = dir_.file("huge.conf");
  // 13 bytes for the first line and 2097152 for the second, about twice the limit. The second line
  // would also be too long as a line; the message expected is the one about size, so the size is
  // tested before the lines are parsed.
  ASSERT_TRUE(write_file(huge, "board = real\n" + std::string(2 << 20, '#')));
  EXPECT_EQ(settings_load(huge.c_str(), err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "settings " + huge + ": file too large (over 1048576 bytes)");

  // A character device that reads as empty. Without the type check it would be reported as a file
  // that lacks board.
  EXPECT_EQ(settings_load("/dev/null", err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "settings /dev/null: not a regular file");
}

// A FIFO as the settings file: opening it for reading used to wait for a
// writer for ever. It is refused at once.
TEST_F(SettingsTest, FifoIsRefusedWithoutWaiting) {
  std::string fifo = dir_.file("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The one variable both threads touch while the loader runs, hence atomic. rc and err_text are
  // plain because they are read after the join, which orders them after the loader's writes.
  std::atomic<bool> done{false};
  std::string err_text;
  int rc = 0;
  // The load gets its own thread so that a blocked open shows as a timeout and a failed
  // expectation, not as a test run that hangs.
  std::thread loader([&] {
    char err[512] = {};
    rc = settings_load(fifo.c_str(), err, sizeof err);
    err_text = err;
    done.store(true);
  });
  bool ended = ts_test::wait_until([&] { return done.load(); }, std::chrono::seconds(5));
  if (!ended) {
    // Release the loader with a writer, so the test can end.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails at once when nobody has the FIFO open for reading, so
    // this step cannot hang itself. Closing the descriptor then gives the loader its end of file.
    if (w >= 0)
      (void)close(w);
  }
  // Has to come before rc and err_text are read, and before the function returns: the lambda holds
  // references to locals, and destroying a thread that was not joined ends the process.
  loader.join();
  EXPECT_TRUE(ended) << "settings_load waited on the FIFO";
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err_text, "settings " + fifo + ": not a regular file");
}

TEST_F(SettingsTest, FileNamedByTheEnvironment) {
  ASSERT_TRUE(write_file(path_, "board = real\nmqtt_port = 1\n"));
  // A null path makes settings_load take the file named by this variable.
  setenv("TAGSTATION_CONFIG", path_.c_str(), 1);
  char err[512] = {};
  EXPECT_EQ(settings_load(nullptr, err, sizeof err), 0) << err;
  // Port 1 differs from the default 1883, so it proves that the named file was read.
  EXPECT_EQ(g_settings.mqtt_port, 1);
  std::string missing = dir_.file("gone.conf");
  // Changing the variable between two loads shows that it is looked up on each load, and that a
  // missing file is an error and does not fall back to the file loaded before.
  setenv("TAGSTATION_CONFIG", missing.c_str(), 1);
  EXPECT_EQ(settings_load(nullptr, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "settings " + missing + ": cannot open: No such file or directory");
  // The environment belongs to the process, so a leftover value would reach tests that run later.
  // The checks after the first setenv are EXPECTs, which do not return early, so this line is
  // reached even when one fails.
  unsetenv("TAGSTATION_CONFIG");
}

// The last value must neither be dropped nor lose its final character when the file ends without
// '\n'.
TEST_F(SettingsTest, LastLineWithoutNewline) {
  ASSERT_EQ(load("board = sim\nboard_sim_dir = /tmp/x"), 0) << err_;
  EXPECT_STREQ(g_settings.board_sim_dir, "/tmp/x");
}

// A self-signed certificate (cert_path) and its key (key_path), PEM, made
// with libcrypto: the settings check that key and certificate belong together.
bool make_cert_and_key(const std::string &cert_path, const std::string &key_path) {
  pkey_guard key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  x509_guard cert(X509_new());
  if (key == nullptr || cert == nullptr)
    return false;
  (void)ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  (void)X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  (void)X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // Points into the certificate, which keeps ownership: adding the entry changes the subject in
  // place, and name must not be freed here.
  X509_NAME *name = X509_get_subject_name(cert.get());
  (void)X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("SN0001"), -1, -1, 0);
  // The order matters, because the signature covers issuer and public key and so both must be set
  // before X509_sign; || evaluates them left to right. Using the subject as issuer makes the
  // certificate self-signed. X509_sign returns the signature's length, not 1, so failure is tested
  // as 0.
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return false;
  }
  file_guard c(fopen(cert_path.c_str(), "w"));
  // The new file's mode comes from the process umask, which may let others read it. A caller that
  // turns TLS on has to chmod the key to 0600 first or the loader refuses it.
  file_guard k(fopen(key_path.c_str(), "w"));
  // The null cipher and pass-phrase arguments write the key unencrypted, as needed here: the
  // loader accepts only a private key without a pass phrase.
  return c != nullptr && k != nullptr && PEM_write_X509(c.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// The opt-in reports and the field rule: off and kept unless given.
TEST_F(SettingsTest, CommandAndReportChoices) {
  ASSERT_EQ(load("board = real\n"), 0) << err_;
  EXPECT_EQ(g_settings.command_fields, COMMAND_FIELDS_KEPT);
  EXPECT_EQ(g_settings.report_key_presses, 0);
  EXPECT_EQ(g_settings.report_firmware_outcome, 0);
  // All three keys take their non-default value here, so the zeros and "kept" checked after the
  // next load cannot be right merely because nothing was ever changed.
  ASSERT_EQ(load("board = real\ncommand_fields = fresh\nreport_key_presses = 1\n"
                 "report_firmware_outcome = 1\n"),
            0)
      << err_;
  EXPECT_EQ(g_settings.command_fields, COMMAND_FIELDS_FRESH);
  EXPECT_EQ(g_settings.report_key_presses, 1);
  EXPECT_EQ(g_settings.report_firmware_outcome, 1);
  ASSERT_EQ(load("board = real\ncommand_fields = kept\nreport_key_presses = 0\n"
                 "report_firmware_outcome = 0\n"),
            0)
      << err_;
  EXPECT_EQ(g_settings.command_fields, COMMAND_FIELDS_KEPT);
  EXPECT_EQ(g_settings.report_key_presses, 0);
  EXPECT_EQ(g_settings.report_firmware_outcome, 0);
}

TEST_F(SettingsTest, BrokerConnectionKeys) {
  const std::string ca = dir_.file("ca.pem");
  const std::string cert = dir_.file("station.pem");
  const std::string key = dir_.file("station.key");
  // Not a certificate at all, yet loads with TLS on succeed with it below: for the CA file the
  // loader checks that it opens and its size, not its content.
  ASSERT_TRUE(write_file(ca, "ca"));
  ASSERT_TRUE(make_cert_and_key(cert, key));
  const std::string files =
      "mqtt_ca_file = " + ca + "\nmqtt_cert_file = " + cert + "\nmqtt_key_file = " + key + "\n";
  ASSERT_EQ(load("board = real\n"), 0) << err_;
  EXPECT_EQ(g_settings.mqtt_tls, 0);
  EXPECT_EQ(g_settings.mqtt_availability, 0);
  EXPECT_EQ(g_settings.mqtt_qos, 2);

  // Each refused mode gives group or others a single extra read or write bit, so a check that
  // misses one of these four bits fails on its own row. 0400 shows that the owner need not have
  // write permission.
  struct Mode {
    mode_t mode;
    bool accepted;
  } modes[] = {{0600, true},  {0400, true},  {0640, false},
               {0604, false}, {0620, false}, {0602, false}};
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.mode);
    ASSERT_EQ(chmod(key.c_str(), m.mode), 0);
    const int rc =
        load("board = real\nmqtt_tls = on\nmqtt_availability = on\nmqtt_qos = 1\n" + files);
    if (m.accepted) {
      ASSERT_EQ(rc, 0) << err_;
      EXPECT_EQ(g_settings.mqtt_tls, 1);
      EXPECT_EQ(g_settings.mqtt_availability, 1);
      EXPECT_EQ(g_settings.mqtt_qos, 1);
      EXPECT_EQ(std::string(g_settings.mqtt_key_file), key);
    } else {
      EXPECT_EQ(rc, -1);
      char mode[8];
      // Three octal digits, as the loader prints them: 0640 becomes "640". The cast gives %o the
      // unsigned int it requires.
      snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(m.mode));
      EXPECT_EQ(err_, "settings " + path_ + " line 7: mqtt_key_file: " + key +
                          " must be readable by its owner only (mode " + mode + "; chmod 600)");
    }
  }
  // A key of another pair, or no PEM at all, is refused with TLS on.
  const std::string other_cert = dir_.file("other.pem");
  const std::string other_key = dir_.file("other.key");
  ASSERT_TRUE(make_cert_and_key(other_cert, other_key));
  // The loop left the key at its last mode, 0602. Without this the next cases would be refused for
  // the mode and never get to the content.
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(chmod(other_key.c_str(), 0600), 0);
  const std::string tls = "board = real\nmqtt_tls = on\nmqtt_ca_file = " + ca + "\n";
  // Both files are valid by themselves; the mismatch is found by comparing them and is reported on
  // the key's line, not the certificate's.
  EXPECT_EQ(load(tls + "mqtt_cert_file = " + cert + "\nmqtt_key_file = " + other_key + "\n"), -1);
  EXPECT_EQ(err_, "settings " + path_ + " line 5: mqtt_key_file: the key in " + other_key +
                      " does not belong to the certificate in " + cert + " (mqtt_cert_file)");
  EXPECT_EQ(load(tls + "mqtt_cert_file = " + ca + "\nmqtt_key_file = " + key + "\n"), -1);
  EXPECT_EQ(err_, "settings " + path_ + " line 4: mqtt_cert_file: no PEM certificate in " + ca);
  ASSERT_EQ(chmod(ca.c_str(), 0600), 0);  // as a key file it must be owner-only
  EXPECT_EQ(load(tls + "mqtt_cert_file = " + cert + "\nmqtt_key_file = " + ca + "\n"), -1);
  EXPECT_EQ(err_, "settings " + path_ +
                      " line 5: mqtt_key_file: no PEM private key without pass phrase in " + ca);
  // Over the size cap (sparse: only the size counts).
  ASSERT_EQ(truncate(ca.c_str(), kSettingsTlsFileMaxBytes + 1), 0);
  // This file names neither certificate nor key, which the rule of both or neither allows, so the
  // CA file's size is the one thing left to refuse. The limit is 4194304 bytes and the file has
  // one more.
  EXPECT_EQ(load(tls), -1);
  EXPECT_EQ(err_, "settings " + path_ + " line 3: mqtt_ca_file: " + ca +
                      " is 4194305 bytes, more than the 4 MiB a TLS file may have");
  // Exactly 4 MiB is accepted, so the limit is inclusive.
  ASSERT_EQ(truncate(ca.c_str(), kSettingsTlsFileMaxBytes), 0);
  EXPECT_EQ(load(tls), 0) << err_;

  // With TLS off the files are not looked at (the pairing still is).
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  // The same 0644 key would be refused with TLS on. This load passes because neither mode nor
  // content is looked at.
  EXPECT_EQ(load("board = real\n" + files), 0) << err_;
}

// mqtt_hosts: "host:port" entries separated by blanks, in the order they are
// tried; every entry is checked, and a problem names the entry.
TEST_F(SettingsTest, BrokerLists) {
  const std::string ok = "board = real\n";
  struct Good {
    std::string value;
    std::vector<std::pair<std::string, int>> brokers;
  };
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest host accepted, in labels of at
  // most 63. The refused list puts one more 'a' in front to get 254.
  const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  // An empty value is a valid list of no brokers. Tabs and runs of blanks separate entries like a
  // single blank, capitals in a host are kept as written, and eight entries fill the list; a ninth
  // is refused below.
  const Good good[] = {
      {"", {}},
      {"broker.example:1883", {{"broker.example", 1883}}},
      {"10.0.0.1:1 10.0.0.2:65535", {{"10.0.0.1", 1}, {"10.0.0.2", 65535}}},
      {"\tA-1.example:8883   b_2:18830\t", {{"A-1.example", 8883}, {"b_2", 18830}}},
      // The same host on two ports is two brokers.
      {"localhost:1883 localhost:1884", {{"localhost", 1883}, {"localhost", 1884}}},
      {"h1:1 h2:2 h3:3 h4:4 h5:5 h6:6 h7:7 h8:8",
       {{"h1", 1}, {"h2", 2}, {"h3", 3}, {"h4", 4}, {"h5", 5}, {"h6", 6}, {"h7", 7}, {"h8", 8}}},
      {name253 + ":1883", {{name253, 1883}}},
  };
  for (const Good &g : good) {
    SCOPED_TRACE(g.value);
    ASSERT_EQ(load(ok + "mqtt_hosts = " + g.value + "\n"), 0) << err_;
    // An ASSERT, so that a wrong count stops the test before the loop compares slots that the load
    // did not fill.
    ASSERT_EQ(g_settings.mqtt_hosts_count, static_cast<int>(g.brokers.size()));
    for (size_t i = 0; i < g.brokers.size(); i++) {
      EXPECT_EQ(g_settings.mqtt_hosts[i].host, g.brokers[i].first);
      EXPECT_EQ(g_settings.mqtt_hosts[i].port, g.brokers[i].second);
    }
  }

  struct Bad {
    std::string value;
    std::string problem;  // after "settings <file> line 2: mqtt_hosts: "
  };
  // Entries are numbered from 1. A second ':' is what gives "a:1,b:2" the one-colon message, while
  // "a:1;2" has one colon and fails on its port. The 254-character host is quoted by its first 64
  // characters, 'a' plus the 63 of the substr. "A:1" repeats "a:1" because hosts are compared
  // without regard to case.
  const Bad bad[] = {
      {"broker.example", "entry 1 \"broker.example\" must be host:port"},
      {"a:1 b", "entry 2 \"b\" must be host:port"},
      {":1883", "entry 1 \":1883\" has no host"},
      {"a:", "entry 1 \"a:\" port must be a number, 1 to 65535"},
      {"a:0", "entry 1 \"a:0\" port must be a number, 1 to 65535"},
      {"a:65536", "entry 1 \"a:65536\" port must be a number, 1 to 65535"},
      {"a:99999999999999999999",
       "entry 1 \"a:99999999999999999999\" port must be a number, 1 "
       "to 65535"},
      {"a:-1", "entry 1 \"a:-1\" port must be a number, 1 to 65535"},
      {"a:+1", "entry 1 \"a:+1\" port must be a number, 1 to 65535"},
      {"a:18x", "entry 1 \"a:18x\" port must be a number, 1 to 65535"},
      {"a:1,b:2",
       "entry 1 \"a:1,b:2\" must be host:port (one ':'; IPv6 addresses are not "
       "supported)"},
      {"a:1;2", "entry 1 \"a:1;2\" port must be a number, 1 to 65535"},
      {"tcp://a:1883",
       "entry 1 \"tcp://a:1883\" must be host:port (one ':'; IPv6 addresses are "
       "not supported)"},
      {"a/b:1883",
       "entry 1 \"a/b:1883\" host may hold letters, digits, '-', '_' and '.' only (at "
       "most 253, not starting with '-' or '.')"},
      {"-a:1883",
       "entry 1 \"-a:1883\" host may hold letters, digits, '-', '_' and '.' only (at "
       "most 253, not starting with '-' or '.')"},
      {"a" + name253 + ":1", "entry 1 \"a" + name253.substr(0, 63) +
                                 "\" host may hold letters, digits, '-', '_' and '.' only (at "
                                 "most 253, not starting with '-' or '.')"},
      {"[::1]:1883",
       "entry 1 \"[::1]:1883\" IPv6 addresses are not supported (the station "
       "resolves IPv4)"},
      {"::1:1883",
       "entry 1 \"::1:1883\" must be host:port (one ':'; IPv6 addresses are not "
       "supported)"},
      {"a:1 b:2 A:1", "entry 3 \"A:1\" is listed twice"},
      {"h1:1 h2:2 h3:3 h4:4 h5:5 h6:6 h7:7 h8:8 h9:9", "at most 8 brokers"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.value);
    ASSERT_EQ(load(ok + "mqtt_hosts = " + b.value + "\n"), -1);
    EXPECT_EQ(err_, "settings " + path_ + " line 2: mqtt_hosts: " + b.problem);
    // A refused list leaves nothing behind, even when entries before the bad one were good: "a:1
    // b:2 A:1" fails at entry 3 and must not leave two brokers in place.
    EXPECT_EQ(g_settings.mqtt_hosts_count, 0);
  }

  // With a list, mqtt_host and mqtt_port would be ignored: refused, named
  // with both lines. Without one (an empty list) they are used as before.
  struct Mix {
    std::string lines;
    std::string problem;  // empty: accepted
  };
  // The conflict is found whichever key comes first, and the message carries the line of each.
  // What counts for mqtt_port is that it was given: 1883 equals the default and is still refused.
  // An empty mqtt_host or an empty list counts as not set and causes no conflict.
  const Mix mixes[] = {
      {"mqtt_host = b\nmqtt_hosts = a:1\n",
       " line 2: mqtt_host is not used with mqtt_hosts (line 3), which names every broker with "
       "its port: remove one of them"},
      {"mqtt_hosts = a:1 b:2\nmqtt_port = 1883\n",
       " line 3: mqtt_port is not used with mqtt_hosts (line 2), which names every broker with "
       "its port: remove one of them"},
      {"mqtt_hosts = a:1\nmqtt_host =\n", ""},
      {"mqtt_hosts =\nmqtt_host = b\nmqtt_port = 1884\n", ""},
      {"mqtt_hosts = a:1\nmqtt_hosts = b:1\n", " line 3: key \"mqtt_hosts\" given twice"},
  };
  for (const Mix &m : mixes) {
    SCOPED_TRACE(m.lines);
    if (m.problem.empty()) {
      EXPECT_EQ(load(ok + m.lines), 0) << err_;
    } else {
      EXPECT_EQ(load(ok + m.lines), -1);
      EXPECT_EQ(err_, "settings " + path_ + m.problem);
    }
  }
  // The loop checked only that this mix is accepted and ended on a refused file, so it is loaded
  // again to see that host and port really take effect.
  ASSERT_EQ(load(ok + "mqtt_hosts =\nmqtt_host = b\nmqtt_port = 1884\n"), 0);
  EXPECT_STREQ(g_settings.mqtt_host, "b");
  EXPECT_EQ(g_settings.mqtt_port, 1884);
}

// A station without a broker fails every connection attempt and the failures
// reboot the board, on every start: the station refuses such a file with one
// line naming both keys (tagstationctl reads the same file and does not care).
TEST_F(SettingsTest, StationNeedsABroker) {
  const std::string ok = "board = sim\nboard_sim_dir = /tmp/b\n";
  struct Case {
    std::string content;
    bool accepted;
  };
  // A value of blanks is as good as empty, and a port without a host does not make a broker.
  // Either mqtt_host or a list with entries is enough.
  const Case cases[] = {
      {ok, false},
      {ok + "mqtt_host =\n", false},
      {ok + "mqtt_host =   \nmqtt_port = 1884\n", false},
      {ok + "mqtt_hosts =\n", false},
      {ok + "mqtt_host = broker.local\n", true},
      {ok + "mqtt_hosts = a:1 b:2\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    // The load succeeds in all the cases, also those without a broker; the refusal belongs to the
    // separate check that follows, which works on what this load left behind.
    ASSERT_EQ(load(c.content), 0) << err_;
    char err[512] = {};
    EXPECT_EQ(settings_check_station(err, sizeof err), c.accepted ? 0 : -1);
    // settings_check_station gets no path, so the file named in its message has to be the one
    // remembered from the last load.
    EXPECT_STREQ(settings_path(), path_.c_str());
    // Acceptance must leave the zeroed buffer untouched. The refusal has no line number, since the
    // problem is something the file lacks.
    EXPECT_EQ(std::string(err),
              c.accepted ? ""
                         : "settings " + path_ +
                               ": no broker: set mqtt_host (and mqtt_port, 1883 if left out) or "
                               "mqtt_hosts");
  }
}
