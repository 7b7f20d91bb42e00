// The reachability probe: the echo request bytes and checksum, and real
// probes on loopback. Cases that need their own network (no route, nothing
// answering, an unprivileged process) run in a child process inside a fresh
// network namespace, which sees nothing but its own loopback; they are
// skipped where namespaces cannot be made.
#include "base/ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket4.h"
#include "support_common.h"

namespace {

// Checks the packet builder against fixed bytes, then runs the probe itself, first in the test
// process and later in children forked by in_netns. A gtest failure raised in a child would not
// reach the parent, so a child body returns a small number instead, which becomes its exit status
// and is judged by the parent. kNoNamespace lies outside those numbers and turns into a skip. What
// the probe logs in a child comes back through a file placed on descriptor 1. Changes to
// credentials, sysctls and mounts end with the child, so later tests do not see them.
TEST(PingPacket, ChecksumTable) {
  // Bytes in wire order and the checksum bytes as they go on the wire.
  const struct {
    std::vector<uint8_t> bytes;
    uint8_t sum[2];
  } cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},  // RFC 1071 example
      {{0x01, 0x02, 0x03}, {0xfb, 0xfd}},                                // odd length
      {{}, {0xff, 0xff}},
      {{0xff, 0xff, 0xff, 0xff}, {0x00, 0x00}},  // carries folded
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       {0xb8, 0x61}},  // an IPv4 header
  };
  for (const auto &c : cases) {
    // Rounds up to whole words and adds a spare one, so an odd last byte is paired with zero and
    // empty input still has a real buffer. Three bytes give (3 + 1) / 2 + 1 = 3 words; 0x0102 +
    // 0x0300 = 0x0402, whose complement is the expected fb fd.
    std::vector<uint16_t> words((c.bytes.size() + 1) / 2 + 1, 0);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!c.bytes.empty())
      memcpy(words.data(), c.bytes.data(), c.bytes.size());
    uint16_t sum = calcsum(words.data(), static_cast<int>(c.bytes.size()));
    uint8_t wire[2];
    // The sum is compared as it lies in memory, so the table holds on machines of either byte
    // order.
    memcpy(wire, &sum, 2);
    EXPECT_EQ(wire[0], c.sum[0]) << c.bytes.size();
    EXPECT_EQ(wire[1], c.sum[1]) << c.bytes.size();
  }
}

TEST(PingPacket, EchoRequestBytes) {
  uint8_t pkt[64];
  // The fill makes a header byte that was left unwritten show up as 0xAA instead of passing for a
  // zero.
  memset(pkt, 0xAA, sizeof pkt);
  ping_fill_packet_ipv4(pkt, sizeof pkt, 0, htons(0x00F1));
  EXPECT_EQ(pkt[0], 8);
  EXPECT_EQ(pkt[1], 0);
  EXPECT_EQ(pkt[4], 0x00);
  EXPECT_EQ(pkt[5], 0xF1);
  EXPECT_EQ(pkt[6], 0);
  EXPECT_EQ(pkt[7], 0);
  uint16_t words[32];
  memcpy(words, pkt, sizeof pkt);
  // Summed together with its own checksum field, an intact message folds to 0xFFFF, and the
  // complement of that is 0.
  EXPECT_EQ(calcsum(words, sizeof pkt), 0) << "checksum must verify";
  int nonzero = 0;
  for (size_t i = 8; i < sizeof pkt; ++i)
    nonzero += pkt[i] != 0;
  // 56 random bytes are all zero with a chance of 1 in 256^56, so this does not fail by luck.
  EXPECT_GT(nonzero, 0) << "payload must be random bytes";

  // The sequence goes in as a host-order number and the identifier already in network order. The
  // sequence 0 used above cannot show a missing swap; 0x0102 can.
  ping_fill_packet_ipv4(pkt, sizeof pkt, 0x0102, htons(0x00F1));
  EXPECT_EQ(pkt[6], 0x01);
  EXPECT_EQ(pkt[7], 0x02);

  ping_random_payload_set_for_tests(false);
  ping_fill_packet_ipv4(pkt, sizeof pkt, 0, htons(0x00F1));
  // The switch outlives the call, so it is set back before the first ASSERT, which could leave the
  // test early and hand zero payloads to later ones.
  ping_random_payload_set_for_tests(true);
  for (size_t i = 8; i < sizeof pkt; ++i)
    ASSERT_EQ(pkt[i], 0) << i;
  // With a zero payload only the header counts: 0x0800 + 0x00F1 = 0x08F1, so the checksum field
  // holds 0xF70E and the total is 0xFFFF.
  memcpy(words, pkt, sizeof pkt);
  EXPECT_EQ(calcsum(words, sizeof pkt), 0);

  ASSERT_EQ(init_ping_buffer_ipv4(56), 0);
  // The argument above is the payload size; the 8-byte ICMP header brings 56 to 64.
  EXPECT_EQ(ping_packet_size_for_tests(), 64u);
  ASSERT_NE(ping_buffer_for_tests(), nullptr);
  uninit_ping_buffer_ipv4();
  EXPECT_EQ(ping_buffer_for_tests(), nullptr);
}

int open_fds() {
  int n = 0;
  // The iterator's own descriptor on the directory is counted too. It is there in every count, so
  // it cancels out when two counts are compared.
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Ping, LoopbackAnswersAndProbesLeaveNothingBehind) {
  char why[256] = {};
  if (ping_available(why, sizeof why) == 0)
    GTEST_SKIP() << why;
  EXPECT_EQ(ping("127.0.0.1"), 0);
  // Counted after a first probe, so a descriptor opened once and kept is part of the baseline. A
  // leak of one per probe would show as 20.
  int before = open_fds();
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(ping("127.0.0.1"), 0) << i;
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(ping_buffer_for_tests(), nullptr);
}

TEST(Ping, TextThatIsNoAddressIsNotSent) {
  char why[256] = {};
  // Without a usable socket the probe ends with -1 before the address matters, so the -6 expected
  // below could not be seen.
  if (ping_available(why, sizeof why) == 0)
    GTEST_SKIP() << why;
  // The last text starts with a valid address, so a parser that stops at the first odd character
  // would wrongly accept it.
  for (const char *bad : {"", "not.an.address", "256.1.1.1", "127.0.0.1 ; true"}) {
    EXPECT_EQ(ping(bad), -6) << bad;
  }
  EXPECT_EQ(ping(nullptr), -6);
}

// Exit status of a child that could not make its namespace.
constexpr int kNoNamespace = 200;

// Runs a program (no shell) and waits for it; true when it exited 0.
bool run(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    (void)dup2(devnull, 1);
    (void)dup2(devnull, 2);
    execvp(args[0], args.data());
    // Reached only when execvp failed, for example because the tool is not installed. _exit keeps
    // the child from running on into the test program, and 127 makes run return false.
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Runs body in a child process inside a new network namespace whose
// loopback is up and which has the extra routes given. Returns the child's
// exit status (body's result), kNoNamespace when the namespace could not be
// made, or -1 when the child had to be killed.
int in_netns(const std::vector<std::vector<std::string>> &setup, const std::function<int()> &body) {
  (void)fflush(stdout);
  // stdout is flushed before the fork, since the child would otherwise inherit the buffered text
  // and print it a second time.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0)
      _exit(kNoNamespace);
    if (!run({"ip", "link", "set", "lo", "up"}))
      _exit(kNoNamespace);
    for (const auto &cmd : setup) {
      // A setup command that fails is reported like a missing namespace, so a mistyped one shows
      // up as a skipped test.
      if (!run(cmd))
        _exit(kNoNamespace);
    }
    int rc = body();
    (void)fflush(stdout);
    // An exit status carries 8 bits, so a body's result must lie in 0 to 255 and differ from
    // kNoNamespace.
    _exit(rc & 0xFF);
  }
  if (pid < 0)
    return kNoNamespace;
  int status = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // WNOHANG returns 0 while the child still runs, which lets the loop watch the time limit; a
  // plain waitpid would hang along with a stuck child.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      (void)kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The probe's result as an exit status (0 ... 6).
int ping_status(const char *address) {
  // Exit statuses cannot be negative, so -6 travels as 6 and the caller turns the sign back.
  return -ping(address);
}

// The range names the group ids that may open ICMP datagram sockets. It belongs to the network
// namespace, so call this inside in_netns, and before drop_to_nobody, as writing it needs root.
bool set_ping_group_range(const char *range) {
  return ts_test::write_file("/proc/sys/net/ipv4/ping_group_range", range);
}

bool drop_to_nobody() {
  // The order matters: once the user id is given up, the process may no longer change its groups.
  // Setting the real, effective and saved ids together leaves no way back to root.
  return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
         setresuid(65534, 65534, 65534) == 0;
}

// A macro, because GTEST_SKIP returns from the function it stands in; in a helper function it
// would leave the test running.
#define SKIP_WITHOUT_NAMESPACE(rc)                                                       \
  if ((rc) == kNoNamespace) {                                                            \
    GTEST_SKIP() << "cannot make a network namespace here (needs root or CAP_SYS_ADMIN " \
                    "and the ip tool)";                                                  \
  }

TEST(PingInNamespace, ResultCodes) {
  const struct {
    const char *name;
    std::vector<std::vector<std::string>> setup;
    const char *address;
    int result;
  } cases[] = {
      {"loopback answers", {}, "127.0.0.1", 0},
      {"no route: the send fails", {}, "10.200.0.1", -6},
      // A link whose far end holds no address: the request goes nowhere.
      {"route but nothing answers",
       {{"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"ip", "addr", "add", "10.201.0.1/24", "dev", "v0"},
        {"ip", "link", "set", "v0", "up"},
        {"ip", "link", "set", "v1", "up"}},
       "10.201.0.2",
       -5},
      {"unreachable route",
       {{"ip", "route", "add", "unreachable", "10.202.0.0/24"}},
       "10.202.0.1",
       -6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const char *address = c.address;
    // A new child and namespace for each row, so the links and routes of one row cannot change the
    // result of the next.
    int rc = in_netns(c.setup, [address] { return ping_status(address); });
    SKIP_WITHOUT_NAMESPACE(rc);
    // A killed child gives rc -1, which becomes 1 here and matches no row.
    EXPECT_EQ(-rc, c.result);
  }
}

TEST(PingInNamespace, RawEchoRequestOnTheWire) {
  // 0: ok; 1: no sniffer; 2: probe failed; 3: request not seen; 4: bad bytes.
  int rc = in_netns({}, [] {
    // Opened before the probe, since a raw socket receives only what arrives after it exists.
    int sniffer = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (sniffer < 0)
      return 1;
    int type = 0;
    int probe = open_ping_socket_ipv4(&type);
    // The identifier check below needs a raw socket: on a datagram one the kernel puts its own
    // identifier into the request.
    if (probe < 0 || type != kPingSocketRaw)
      return 1;
    (void)close(probe);
    if (ping("127.0.0.1") != 0)
      return 2;
    for (;;) {
      struct pollfd p {};
      p.fd = sniffer;
      p.events = POLLIN;
      if (poll(&p, 1, 1000) <= 0)
        return 3;
      uint8_t buf[1500];
      ssize_t n = recv(sniffer, buf, sizeof buf, 0);
      if (n < 20)
        return 3;
      // A raw socket delivers the IPv4 header as well. Its length is the low four bits in 32-bit
      // words: 0x45 gives 5 * 4 = 20, so a packet of 84 bytes leaves 64 of ICMP.
      size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
      const uint8_t *icmp = buf + ihl;
      size_t len = static_cast<size_t>(n) - ihl;
      // On loopback both the request and the kernel's reply arrive here; type 8 is the request.
      if (icmp[0] != 8)
        continue;  // the reply
      // The length is tested first, as the copy into words below takes exactly 64 bytes.
      if (len != 64 || icmp[1] != 0 || icmp[4] != 0x00 || icmp[5] != 0xF1 || icmp[6] != 0 ||
          icmp[7] != 0) {
        return 4;
      }
      uint16_t words[32];
      memcpy(words, icmp, 64);
      return calcsum(words, 64) == 0 ? 0 : 4;
    }
  });
  SKIP_WITHOUT_NAMESPACE(rc);
  EXPECT_EQ(rc, 0);
}

TEST(PingInNamespace, UnprivilegedProcessUsesTheDatagramSocket) {
  // 0: ok; 1: setup; 2: not a datagram socket; 3+: ping result + 3.
  int rc = in_netns({}, [] {
    if (!set_ping_group_range("0 2147483647") || !drop_to_nobody())
      return 1;
    int type = 0;
    int fd = open_ping_socket_ipv4(&type);
    if (fd < 0 || type != kPingSocketDatagram)
      return 2;
    (void)close(fd);
    int r = ping("127.0.0.1");
    // Shifts a failed probe past the codes 1 and 2: -1 becomes 4 and -6 becomes 9.
    return r == 0 ? 0 : 3 - r;
  });
  SKIP_WITHOUT_NAMESPACE(rc);
  EXPECT_EQ(rc, 0);
}

TEST(PingInNamespace, NoSocketAllowedLogsTheRemedyOnce) {
  ts_test::TempDir dir;
  const std::string out = dir.file("stdout");
  // 0: ok; 1: setup; 2: available; 3: probe did not fail with -1.
  int rc = in_netns({}, [&out, &dir] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // From here on, what the probe prints to stdout lands in the file. It is opened while still
    // root, and the descriptor stays usable after the drop.
    if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.path().c_str()) != 0)
      return 1;
    // A lower bound above the upper one allows no group at all, and the drop takes away raw
    // sockets, so both ways to a socket are closed.
    if (!set_ping_group_range("1 0") || !drop_to_nobody())
      return 1;
    char why[256] = {};
    if (ping_available(why, sizeof why) != 0)
      return 2;
    // Two failing probes, so that a message logged on every call would appear twice in the file.
    if (ping("127.0.0.1") != -1 || ping("127.0.0.1") != -1)
      return 3;
    return 0;
  });
  SKIP_WITHOUT_NAMESPACE(rc);
  EXPECT_EQ(rc, 0);
  const std::string text = ts_test::read_file(out);
  const std::string remedy = "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
  size_t first = text.find(remedy);
  EXPECT_NE(first, std::string::npos) << text;
  // If the remedy was not found, first + 1 wraps to 0 and this search finds nothing either, so
  // only the check above fails.
  EXPECT_EQ(text.find(remedy, first + 1), std::string::npos) << "logged more than once";
}

TEST(PingNoSocket, TheHintFitsTheReason) {
  const std::string cap = "raw sockets need CAP_NET_RAW";
  const std::string policy = "security policy";
  const std::string sysctl = "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
  const struct {
    const char *name;
    int raw, datagram;
    bool cap_net_raw;
    // In these rows the capability hint follows its absence, the sysctl hint a datagram EACCES,
    // and the policy hint a refusal despite the capability. Errors that are no refusal, such as
    // EMFILE, get no hint.
    bool says_cap, says_policy, says_sysctl;
  } cases[] = {
      {"unprivileged, group not allowed", EPERM, EACCES, false, true, false, true},
      {"without CAP_NET_RAW, datagram refused otherwise", EPERM, EPROTONOSUPPORT, false, true,
       false, false},
      {"root refused by a policy", EPERM, EACCES, true, false, true, true},
      {"root, no IPv4 sockets at all", EAFNOSUPPORT, EAFNOSUPPORT, true, false, false, false},
      {"root, out of descriptors", EMFILE, EMFILE, true, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char text[512];
    size_t len = ping_no_socket_text(text, sizeof text, c.raw, c.datagram, c.cap_net_raw);
    const std::string t = text;
    EXPECT_EQ(len, t.size());
    // Position 0 means the text starts with this. strerror is asked at run time, so the test does
    // not depend on the C library's wording.
    EXPECT_EQ(t.find("no ICMP socket: raw socket: " + std::string(strerror(c.raw))), 0u) << t;
    EXPECT_NE(t.find("datagram socket: " + std::string(strerror(c.datagram))), std::string::npos)
        << t;
    EXPECT_EQ(t.find(cap) != std::string::npos, c.says_cap) << t;
    EXPECT_EQ(t.find(policy) != std::string::npos, c.says_policy) << t;
    EXPECT_EQ(t.find(sysctl) != std::string::npos, c.says_sysctl) << t;
  }
  char small[8];
  // As with snprintf, the result is the length the whole text needs, while the buffer gets what
  // fits: 7 characters and the terminator.
  EXPECT_GT(ping_no_socket_text(small, sizeof small, EPERM, EACCES, false), sizeof small);
  EXPECT_EQ(strlen(small), sizeof small - 1);
}

TEST(PingInNamespace, WithoutProtocolsFileTheProbeUsesProtocolOne) {
  ts_test::TempDir dir;
  const std::string out = dir.file("stdout");
  const std::string empty = dir.file("protocols");
  ASSERT_TRUE(ts_test::write_file(empty, ""));
  // 0: ok; 1: setup; 2: the lookup still works; 3: no raw socket; 4: no answer.
  int rc = in_netns({}, [&out, &empty] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0)
      return 1;
    // The mounts are made private before the bind; otherwise the empty file could spread to the
    // /etc/protocols of the parent's namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(empty.c_str(), "/etc/protocols", nullptr, MS_BIND, nullptr) != 0)
      return 1;
    // Confirms that the lookup really fails now; if it still worked, the fallback would not be
    // exercised.
    if (getprotobyname("icmp") != nullptr)
      return 2;
    int type = 0;
    int probe = open_ping_socket_ipv4(&type);
    if (probe < 0 || type != kPingSocketRaw)
      return 3;
    (void)close(probe);
    if (ping("127.0.0.1") != 0 || ping("127.0.0.1") != 0)
      return 4;
    (void)fflush(stdout);
    return 0;
  });
  // Status 1 is a skip here too, since mounting may be refused even where a network namespace can
  // be made.
  if (rc == 1 || rc == kNoNamespace)
    GTEST_SKIP() << "cannot make a network and mount namespace here (needs root)";
  EXPECT_EQ(rc, 0);
  const std::string text = ts_test::read_file(out);
  const std::string note = "icmp: unknown protocol, using protocol number 1";
  size_t first = text.find(note);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(note, first + 1), std::string::npos) << "said more than once";
}

TEST(PingInNamespace, RootWithoutCapNetRawIsToldAboutTheCapability) {
  ts_test::TempDir dir;
  const std::string out = dir.file("stdout");
  // 0: ok; 1: setup; 2: a socket opened; 3: the probe did not fail with -1.
  int rc = in_netns({}, [&out] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0)
      return 1;
    // Closes the datagram way, so that the missing capability alone decides whether a socket
    // opens.
    if (!set_ping_group_range("1 0"))
      return 1;
    // Still uid 0, but CAP_NET_RAW out of the bounding, permitted and
    // effective sets (as a unit's CapabilityBoundingSet= would leave it).
    if (prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0)
      return 1;
    struct __user_cap_header_struct head {};
    // Version 3 of this interface splits each set into two 32-bit halves, so the kernel fills two
    // elements. CAP_NET_RAW is below 32 and lies in the first.
    struct __user_cap_data_struct data[2]{};
    head.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &head, data) != 0)
      return 1;
    data[0].effective &= ~(1u << CAP_NET_RAW);
    // Cleared along with the effective bit, because the kernel rejects an effective set that is
    // not contained in the permitted one.
    data[0].permitted &= ~(1u << CAP_NET_RAW);
    data[0].inheritable &= ~(1u << CAP_NET_RAW);
    if (syscall(SYS_capset, &head, data) != 0 || geteuid() != 0)
      return 1;
    char why[512] = {};
    if (ping_available(why, sizeof why) != 0)
      return 2;
    if (ping("127.0.0.1") != -1)
      return 3;
    (void)fflush(stdout);
    return 0;
  });
  if (rc == 1 || rc == kNoNamespace)
    GTEST_SKIP() << "cannot make a network namespace or drop CAP_NET_RAW here";
  EXPECT_EQ(rc, 0);
  const std::string text = ts_test::read_file(out);
  EXPECT_NE(text.find("raw sockets need CAP_NET_RAW, which this process lacks"), std::string::npos)
      << text;
  // Being root must not be taken for holding the capability, which would blame a policy instead.
  EXPECT_EQ(text.find("security policy"), std::string::npos) << text;
}

}  // namespace
