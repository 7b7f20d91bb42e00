#include "support_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char **environ;

namespace ts_test {

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string &base) {
  std::string tmpl = base + "/tagstation-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char *p = mkdtemp(buf.data());
  path_ = p != nullptr ? p : "";
}

TempDir::~TempDir() {
  if (path_.empty() || getenv("TAGSTATION_KEEP_TMP") != nullptr)
    return;
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      (void)chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

bool write_file(const std::string &path, const std::string &content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f)
    return false;
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(f);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name[0] != '.')
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int count_occurrences(const std::string &hay, const std::string &needle) {
  if (needle.empty())
    return 0;
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size())) {
    n++;
  }
  return n;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

pid_t this_thread_id() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace {
std::string task_file(pid_t tid, const char *name) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}
}  // namespace

bool thread_asleep(pid_t tid) {
  // /proc/self/task/<tid>/stat: "tid (name) S ..."; the name may hold spaces
  // and parentheses, the state follows the last ')'.
  std::string stat = read_file(task_file(tid, "stat"));
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size())
    return false;
  char state = stat[close + 2];
  return state == 'S' || state == 'D';
}

long thread_waits(pid_t tid) {
  std::istringstream status(read_file(task_file(tid, "status")));
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0)
      return strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

bool wait_thread_asleep(pid_t tid, std::chrono::milliseconds limit, long more_than) {
  return wait_until([&] { return thread_waits(tid) > more_than && thread_asleep(tid); }, limit);
}

int env_count(const char *name, int fallback) {
  const char *v = getenv(name);
  long n = v != nullptr ? strtol(v, nullptr, 10) : 0;
  return n > 0 && n <= INT_MAX ? static_cast<int>(n) : fallback;
}

namespace {

// A port from the kernel's choice (the ephemeral range): free a moment ago.
int kernel_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// True when a listener could bind 127.0.0.1:port now (as servers do, with
// SO_REUSEADDR, so a connection of an earlier user in TIME_WAIT is no
// obstacle).
bool port_bindable(int port) {
  const int fd = tcp_listen("127.0.0.1", port);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

// Lowest port of the kernel's ephemeral range, which client sockets take.
int ephemeral_low() {
  std::istringstream in(read_file("/proc/sys/net/ipv4/ip_local_port_range"));
  int low = 0;
  return in >> low ? low : 0;
}

}  // namespace

int tcp_listen(const std::string &addr, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Tests run in parallel (and several checkouts' suites at once), each
// starting servers on ports it chose. A port the kernel found free may be
// taken by someone else before the server binds it, or again while a test
// restarts its broker on the same port; a client's connection can take it
// too. So ports come from below the ephemeral range, and each one handed
// out is reserved for the life of this process by a lock on a file named
// after it (flock, released by the kernel when the process ends), which
// every test process honours.
int free_port() {
  static std::mutex mu;
  static unsigned next = 0;
  static bool seeded = false;
  std::lock_guard<std::mutex> hold(mu);
  constexpr int kLow = 20000;
  const int high = std::min(32767, ephemeral_low() - 1);
  const char *dir = "/tmp/tagstation-ports";
  (void)mkdir(dir, 01777);
  (void)chmod(dir, 01777);
  const int span = high - kLow + 1;
  if (span >= 1000) {
    if (!seeded) {
      next = static_cast<unsigned>(getpid()) * 7919u;
      seeded = true;
    }
    for (int tries = 0; tries < span; ++tries) {
      const int port = kLow + static_cast<int>(next++ % static_cast<unsigned>(span));
      const std::string lock = std::string(dir) + "/" + std::to_string(port);
      int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0)
        break;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_bindable(port)) {
        close(fd);
        continue;
      }
      return port;  // the descriptor stays open: the reservation
    }
  }
  return kernel_port();
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill_now(SIGKILL);
    int st = 0;
    (void)waitpid(pid_, &st, 0);
  }
  if (stdin_fd_ >= 0)
    close(stdin_fd_);
}

bool Child::start(const std::vector<std::string> &argv,
                  const std::map<std::string, std::string> &env, const std::string &out_path,
                  const std::string &cwd, bool stdin_pipe) {
  std::map<std::string, std::string> merged;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos)
      merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto &[k, v] : env)
    merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto &[k, v] : merged)
    env_strings.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &s : args)
    argp.push_back(s.data());
  argp.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  if (stdin_pipe && pipe2(pipefd, O_CLOEXEC) != 0)
    return false;
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    (void)setpgid(0, 0);
    if (stdin_pipe) {
      dup2(pipefd[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0)
        dup2(devnull, 0);
    }
    if (!out_path.empty()) {
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(127);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  (void)setpgid(pid, pid);
  pid_ = pid;
  reaped_ = false;
  if (stdin_pipe) {
    close(pipefd[0]);
    stdin_fd_ = pipefd[1];
  }
  return true;
}

bool Child::write_stdin(const std::string &text) {
  if (stdin_fd_ < 0)
    return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(stdin_fd_, text.data() + done, text.size() - done);
    if (w <= 0)
      return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0)
    close(stdin_fd_);
  stdin_fd_ = -1;
}

bool Child::wait_exit(std::chrono::milliseconds limit, int *status) {
  if (pid_ <= 0)
    return false;
  if (reaped_) {
    if (status != nullptr)
      *status = status_;
    return true;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (status != nullptr)
        *status = status_;
      (void)::kill(-pid_, SIGKILL);  // anything the child left in its group
      return true;
    }
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::running() {
  if (pid_ <= 0 || reaped_)
    return false;
  return !wait_exit(std::chrono::milliseconds(0), nullptr);
}

void Child::kill_now(int sig) {
  if (pid_ > 0 && !reaped_) {
    (void)::kill(-pid_, sig);
    (void)::kill(pid_, sig);
  }
}

}  // namespace ts_test
