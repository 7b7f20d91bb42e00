// The child-process runner. See child.h.
//
// fork() and then only async-signal-safe calls before exec: the station is
// multithreaded, and another thread may hold the allocator's lock at the
// moment of the fork.
#include "base/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/raii.h"

namespace {

// In the child: sets up the descriptors, mask and limit, then execs.
[[noreturn]] void exec_child(const char *const *argv, int in_fd, int out_fd, const child_io *io,
                             pid_t parent) {
  if (io->own_session &&
      (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || setsid() < 0))
    _exit(127);
  const int64_t fsize_limit = io->file_size_limit;
  if (in_fd < 0)
    in_fd = open("/dev/null", O_RDONLY);
  if (in_fd < 0 || dup2(in_fd, 0) < 0)
    _exit(127);
  if (out_fd >= 0 && dup2(out_fd, 1) < 0)
    _exit(127);
  (void)close_range(3, ~0U, 0);
  sigset_t none;
  (void)sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)signal(SIGXFSZ, fsize_limit > 0 ? SIG_IGN : SIG_DFL);
  (void)signal(SIGPIPE, SIG_DFL);
  if (fsize_limit > 0) {
    struct rlimit rl {};
    rl.rlim_cur = static_cast<rlim_t>(fsize_limit);
    rl.rlim_max = static_cast<rlim_t>(fsize_limit);
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
      _exit(127);
  }
  (void)execvp(argv[0], const_cast<char *const *>(argv));
  _exit(127);
}

// Writes all of `data` to fd; stops quietly when the child stopped reading.
void write_all(int fd, const char *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL: a child that ended early must not take the station down.
    ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// Reads fd to its end, keeping the first line in out (fgets rules) and,
// when tail is not null, the text after the last line end in tail.
void read_first_line(int fd, char *out, size_t size, char *tail, size_t tail_size) {
  size_t used = 0;
  size_t tail_used = 0;
  bool line_done = size == 0;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n && !line_done; i++) {
      if (used + 1 >= size) {
        line_done = true;
        break;
      }
      out[used++] = buf[i];
      if (buf[i] == '\n')
        line_done = true;
    }
    for (ssize_t i = 0; tail != nullptr && tail_size > 1 && i < n; i++) {
      if (buf[i] == '\n') {
        tail_used = 0;
        continue;
      }
      if (tail_used + 1 >= tail_size) {
        memmove(tail, tail + 1, tail_size - 2);
        tail_used--;
      }
      tail[tail_used++] = buf[i];
    }
  }
  if (size > 0)
    out[used] = '\0';
  if (tail != nullptr && tail_size > 0)
    tail[tail_used] = '\0';
  explicit_bzero(buf, sizeof buf);  // the output may have held a secret
}

}  // namespace

int child_run(const char *const *argv, const child_io *io) {
  if (argv == nullptr || argv[0] == nullptr)
    return -2;
  child_io none{};
  if (io == nullptr)
    io = &none;
  fd_guard in_parent, in_child, out_parent, out_child;
  if (io->input != nullptr) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return -2;
    in_parent.reset(pair[0]);
    in_child.reset(pair[1]);
  }
  if (io->output != nullptr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
      return -2;
    out_parent.reset(p[0]);
    out_child.reset(p[1]);
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    return -2;
  if (pid == 0)
    exec_child(argv, in_child.get(), out_child.get(), io, parent);
  in_child.reset();
  out_child.reset();
  if (io->input != nullptr) {
    write_all(in_parent.get(), io->input, io->input_len);
    in_parent.reset();
  }
  if (io->output != nullptr)
    read_first_line(out_parent.get(), io->output, io->output_size, io->tail, io->tail_size);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -2;
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return -2;
}

int child_run_shell(const char *command, const child_io *io) {
  const char *argv[] = {"/bin/sh", "-c", command, nullptr};
  return command == nullptr ? -2 : child_run(argv, io);
}
