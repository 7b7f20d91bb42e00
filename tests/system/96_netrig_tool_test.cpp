// The WAN rig itself (tools/netrig/netrig.sh): rigs of parallel runs keep
// apart, a rig a live process holds is not taken from it, the addresses come
// from the environment, and a partition is silence for the sender's kernel
// (the packets leave and vanish on the path, nothing ends the connection).
// Skips when no rig can be made here (netrig check, exit 77, with its reason).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"

using namespace std::chrono_literals;

namespace {

const std::string kNetrig = std::string(TAGSTATION_SOURCE_DIR) + "/tools/netrig/netrig.sh";

// Runs the rig tool (through sh) with `env` before it; returns its exit code
// and its output (stdout and stderr).
int netrig(const std::string &args, std::string *out = nullptr, const std::string &env = "") {
  const std::string cmd = env + " " + kNetrig + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return -1;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    text.append(buf, n);
  const int rc = pclose(p);
  if (out != nullptr)
    *out = text;
  return rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool ns_exists(const std::string &ns) {
  return access(("/run/netns/" + ns).c_str(), F_OK) == 0;
}

// A child process with its stdin and stdout on pipes; it runs until its
// stdin is closed (the commands below end then).
struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout

  bool start(const std::vector<std::string> &argv) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0)
      return false;
    pid = fork();
    if (pid == 0) {
      (void)dup2(a[0], 0);
      (void)dup2(b[1], 1);
      std::vector<char *> args;
      for (const auto &s : argv)
        args.push_back(const_cast<char *>(s.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    (void)close(a[0]);
    (void)close(b[1]);
    in = a[1];
    out = b[0];
    return pid > 0;
  }
  // Its first line of output ("" when it ended first or after `limit`).
  std::string line(std::chrono::milliseconds limit) {
    std::string s;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      char c;
      if (read(out, &c, 1) != 1)
        break;
      if (c == '\n')
        return s;
      s += c;
    }
    return "";
  }
  bool alive() const {
    int st;
    return pid > 0 && waitpid(pid, &st, WNOHANG) == 0;
  }
  // Closes its stdin and waits for its end; returns its exit code.
  int finish() {
    if (in >= 0)
      (void)close(in);
    in = -1;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) != pid)
      return -1;
    pid = -1;
    if (out >= 0)
      (void)close(out);
    out = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Child() {
    if (pid > 0) {
      (void)kill(pid, SIGTERM);
      (void)finish();
    }
  }
};

// Runs `fn` on a thread of its own inside namespace `ns` (setns moves only
// the calling thread).
template <typename F>
std::thread in_ns(const std::string &ns, F fn) {
  return std::thread([ns, fn] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
      (void)close(fd);
    fn(ok);
  });
}

class NetrigToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "t" + std::to_string(getpid() % 10000000);
    std::string why;
    const int rc = netrig("-n " + name_ + " check", &why);
    if (rc == 77)
      GTEST_SKIP() << why;
    ASSERT_EQ(rc, 0) << why;
  }
  void TearDown() override {
    for (const auto &n : made_)
      (void)netrig("-n " + n + " down");
  }
  std::string name_;
  std::vector<std::string> made_;  // removed at the end whatever happened
};

// In a chroot (the root not a mount point of its own) a namespace can be
// made but not entered: the check says so and why, and the rig tests skip.
// The chroot's mounts live in a private mount namespace that ends with it.
TEST_F(NetrigToolTest, CheckFindsNamespacesThatCannotBeEntered) {
  if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/chroot", X_OK) != 0)
    GTEST_SKIP() << "needs unshare and chroot";
  ts_test::TempDir root;
  ASSERT_TRUE(ts_test::write_file(root.file("netrig.sh"), ts_test::read_file(kNetrig)));
  ASSERT_EQ(chmod(root.file("netrig.sh").c_str(), 0755), 0);
  std::string script =
      "set -e; r=" + root.path() + "; for l in bin sbin lib lib64; do ln -s usr/$l $r/$l; done; " +
      "for d in usr etc run proc dev sys; do mkdir $r/$d; mount --rbind /$d $r/$d; done; " +
      "exec chroot $r /netrig.sh -n " + name_ + " check";
  const std::string cmd = "/usr/bin/unshare -m --propagation private sh -c '" + script + "' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  const int rc = pclose(p);
  ASSERT_TRUE(WIFEXITED(rc)) << out;
  EXPECT_EQ(WEXITSTATUS(rc), 77) << out;
  EXPECT_NE(out.find("namespaces cannot be entered here"), std::string::npos) << out;
  EXPECT_NE(out.find("mount --make-rslave /"), std::string::npos)
      << "the reason, in the tool's words\n"
      << out;
}

// Two runs without a name, side by side: each gets a rig of its own, and the
// second one's set-up leaves the first's namespaces alone.
TEST_F(NetrigToolTest, ParallelRunsGetRigsOfTheirOwn) {
  Child a, b;
  const std::vector<std::string> cmd = {kNetrig, "run", "sh", "-c",
                                        "echo \"$NETRIG_NAME\"; exec cat >/dev/null"};
  ASSERT_TRUE(a.start(cmd));
  const std::string na = a.line(60s);
  ASSERT_FALSE(na.empty()) << "the first run's rig came up";
  made_.push_back(na);
  ASSERT_TRUE(b.start(cmd));
  const std::string nb = b.line(60s);
  ASSERT_FALSE(nb.empty()) << "the second run's rig came up";
  made_.push_back(nb);
  EXPECT_NE(na, nb);
  EXPECT_TRUE(ns_exists(na + "-sta") && ns_exists(na + "-brk")) << "the first rig is still there";
  EXPECT_TRUE(ns_exists(nb + "-sta") && ns_exists(nb + "-brk"));
  EXPECT_EQ(a.finish(), 0);
  EXPECT_FALSE(ns_exists(na + "-sta")) << "a run removes its own rig at its end";
  EXPECT_TRUE(ns_exists(nb + "-sta")) << "and only its own";
  EXPECT_EQ(b.finish(), 0);
  EXPECT_FALSE(ns_exists(nb + "-sta"));
}

// `up` of a name whose rig a live process holds refuses and leaves it (and
// what runs in it) alone; once the holder has ended, `up` removes the
// leftover and makes the rig afresh.
TEST_F(NetrigToolTest, HeldRigIsNotTakenAndLeftoverIsRemoved) {
  Child holder;
  ASSERT_TRUE(holder.start({"/bin/cat"}));
  std::string out;
  made_.push_back(name_);
  ASSERT_EQ(netrig("-n " + name_ + " up", &out, "NETRIG_OWNER=" + std::to_string(holder.pid)), 0)
      << out;
  Child inside;  // a process running in the rig
  ASSERT_TRUE(inside.start(
      {kNetrig, "-n", name_, "exec", "sta", "sh", "-c", "echo in; exec cat >/dev/null"}));
  ASSERT_EQ(inside.line(20s), "in");

  EXPECT_EQ(netrig("-n " + name_ + " up", &out), 3) << out;
  EXPECT_NE(out.find("held by live process " + std::to_string(holder.pid)), std::string::npos)
      << out;
  EXPECT_TRUE(inside.alive()) << "what runs in a held rig is left alone";
  EXPECT_TRUE(ns_exists(name_ + "-sta"));

  EXPECT_EQ(holder.finish(), 0);
  ASSERT_EQ(netrig("-n " + name_ + " up", &out), 0) << "a leftover is removed: " << out;
  EXPECT_EQ(inside.finish(), -1) << "the leftover's processes were ended";
  EXPECT_TRUE(ns_exists(name_ + "-sta"));
}

// The rig's addresses come from the environment; a connection across a
// partition sees plain silence: its packets leave (the kernel counts
// retransmissions) and nothing ends it, the neighbour stays known, and after
// the heal what was sent arrives.
TEST_F(NetrigToolTest, PartitionIsSilenceAndHeals) {
  const std::string env = "NETRIG_BRK_ADDR=10.213.9.1 NETRIG_STA_ADDR=10.213.9.2 NETRIG_PREFIX=24";
  std::string out;
  made_.push_back(name_);
  ASSERT_EQ(netrig("-n " + name_ + " up", &out, env), 0) << out;
  ASSERT_EQ(netrig("-n " + name_ + " env", &out), 0) << out;
  EXPECT_NE(out.find("NETRIG_BRK_ADDR=10.213.9.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("NETRIG_STA_ADDR=10.213.9.2\n"), std::string::npos) << out;
  ASSERT_EQ(netrig("-n " + name_ + " exec sta ip -o addr show dev " + name_ + "s", &out), 0);
  EXPECT_NE(out.find("10.213.9.2/24"), std::string::npos) << out;

  // The broker side: listens, accepts one connection, reads what comes.
  std::atomic<int> port{0};
  std::atomic<size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread server = in_ns(name_ + "-brk", [&](bool ok) {
    if (!ok)
      return port.store(-1);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("10.213.9.1");
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      (void)close(lfd);
      return port.store(-1);
    }
    port.store(ntohs(a.sin_port));
    pollfd p = {lfd, POLLIN, 0};
    while (!stop && poll(&p, 1, 100) == 0) {
    }
    const int c = accept(lfd, nullptr, nullptr);
    char buf[256];
    while (!stop && c >= 0) {
      pollfd q = {c, POLLIN, 0};
      if (poll(&q, 1, 100) <= 0)
        continue;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0)
        break;
      received += static_cast<size_t>(n);
    }
    if (c >= 0)
      (void)close(c);
    (void)close(lfd);
  });
  struct Joiner {  // the server ends however the test ends
    std::atomic<bool> &stop;
    std::thread &t;
    ~Joiner() {
      stop = true;
      if (t.joinable())
        t.join();
    }
  } joiner{stop, server};
  ASSERT_TRUE(ts_test::wait_until([&] { return port.load() != 0; }, 10s));
  ASSERT_GT(port.load(), 0) << "listening in the broker's namespace";

  // The station side: connects, then sends into the cut.
  std::atomic<int> fd{-1};
  std::thread client = in_ns(name_ + "-sta", [&](bool ok) {
    if (!ok)
      return;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("10.213.9.1");
    a.sin_port = htons(static_cast<uint16_t>(port.load()));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
      fd.store(s);
  });
  client.join();
  ASSERT_GE(fd.load(), 0) << "connected across the rig";
  const auto info = [&] {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    (void)getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
    return ti;
  };
  const auto error = [&] {
    int e = 0;
    socklen_t len = sizeof e;
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
    return e;
  };

  ASSERT_EQ(netrig("-n " + name_ + " partition both", &out), 0) << out;
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  // Four retransmissions take about 3 s and the fifth about 6 s; a drop in the
  // sender's own kernel counts none and ends the connection by itself.
  int err = 0;
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        err = error();
        return err != 0 || info().tcpi_retransmits >= 5;
      },
      60s));
  EXPECT_EQ(err, 0) << "the sender's kernel ended the connection: " << strerror(err);
  EXPECT_EQ(info().tcpi_state, TCP_ESTABLISHED);
  EXPECT_EQ(received.load(), 0u) << "nothing went through the cut";
  ASSERT_EQ(netrig("-n " + name_ + " exec sta ip neigh show 10.213.9.1", &out), 0);
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << "the neighbour stays known: " << out;

  ASSERT_EQ(netrig("-n " + name_ + " heal", &out), 0) << out;
  EXPECT_TRUE(ts_test::wait_until([&] { return received.load() == 10; }, 60s))
      << "what was sent arrives after the heal";
  (void)close(fd);
}

}  // namespace
