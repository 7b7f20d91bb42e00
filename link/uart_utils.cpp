// Serial line layer: opening the lines to the radio module (the rows of
// kSerialLines) and configuring them as raw 8-bit channels.
//
// Called by the main thread during start-up, before any worker thread runs;
// the lines stay open for the life of the process. A line whose device is
// missing at start gets a placeholder descriptor that fails like a closed
// one (uart_line_hold), so that its reader opens it once it appears. The
// records of the lines below are the only state; each line's reading thread then owns its
// descriptor's reads.
#include "link/uart_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/counters.h"
#include "base/log.h"
#include "link/read_utils.h"
#include "link/serial_lines.h"

// The lines, by their index in kSerialLines (writer: uart_lines_open on the
// main thread at start-up; readers: every frame sender and reader, through
// uart_line_port).
static uart_port s_lines[LINE_COUNT];

namespace {

// The lines uart_open opened, so that a line which failed can be opened
// again onto the same descriptor number (uart_line_reopen). Written by
// uart_open and uart_init (start-up) and by uart_line_reopen (a line's
// reading thread); the lock is held for the table only, never for a log.
struct opened_line {
  int fd = -1;              // -1: free entry
  dev_t dev = 0;            // identity of the file behind fd, to notice a
  ino_t ino = 0;            // number that now belongs to something else
  char path[256] = {};      // as given to uart_open
  bool configured = false;  // uart_init ran: the settings below apply
  int speed = 0, data_bits = 0, stop_bits = 0, parity = 0, flow = 0;
};

constexpr int kOpenedLines = 8;
std::mutex g_opened_lock;
opened_line g_opened[kOpenedLines];

// The entry of fd; null when none. Called with g_opened_lock held.
opened_line *opened_find(int fd) {
  for (auto &l : g_opened) {
    if (l.fd == fd)
      return &l;
  }
  return nullptr;
}

void opened_add(int fd, const char *path) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return;
  std::lock_guard<std::mutex> hold(g_opened_lock);
  opened_line *l = opened_find(fd);
  if (l == nullptr)
    l = opened_find(-1);
  if (l == nullptr)
    return;  // more lines than the table holds: those are never reopened
  l->fd = fd;
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  (void)snprintf(l->path, sizeof l->path, "%s", path);
  l->configured = false;
}

}  // namespace

namespace {

struct speed_entry {
  int rate;
  speed_t constant;
};

constexpr speed_entry kSpeeds[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};
static_assert(sizeof kSpeeds / sizeof kSpeeds[0] == 31, "31 rates");

constexpr char kValidSpeeds[] =
    "\n\t 0\n\t 50\n\t 75\n\t 110\n\t 134\n\t 150\n\t 200\n\t 300\n\t 600\n\t 1200\n\t 1800"
    "\n\t 2400\n\t 4800\n\t 9600\n\t 19200\n\t 38400\n\t 57600\n\t 115200\n\t 230400"
    "\n\t 460800\n\t 500000\n\t 576000\n\t 921600\n\t 1000000\n\t 1152000\n\t 1500000"
    "\n\t 2000000\n\t 2500000\n\t 3000000\n\t 3500000\n\t 4000000";

}  // namespace

const char *valid_terminal_speeds() {
  return kValidSpeeds;
}

speed_t check_speed_parameter(int speed) {
  for (const auto &entry : kSpeeds) {
    if (entry.rate == speed)
      return entry.constant;
  }
  station_log_verbatim("invalid speed parameters, valid values are %s\n", valid_terminal_speeds());
  return B9600;
}

int uart_open(uart_port *port, const char *path) {
  int fd = path == nullptr ? -1 : open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = path == nullptr ? EINVAL : errno;
    fd = -1;
    uart_line_health_reset(fd);  // the first read of this line logs its failure
    station_log("uart_open FATAL\n");
    errno = err;  // for the caller's line that names the device
  } else {
    uart_frame_reset(fd);
    uart_line_health_reset(fd);
    opened_add(fd, path);
  }
  if (port != nullptr) {
    port->fd = fd;
    port->attr_saved = 0;
  }
  return fd;
}

struct termios *uart_default_attr() {
  auto *attr = static_cast<struct termios *>(calloc(1, sizeof(struct termios)));
  if (attr == nullptr) {
    station_log("uart_default_attr calloc\n");
    return nullptr;
  }
  cfmakeraw(attr);
  attr->c_iflag = IGNBRK;
  attr->c_cflag |= CREAD | CLOCAL;
  attr->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  attr->c_cc[VMIN] = 1;
  attr->c_cc[VTIME] = 0;
  return attr;
}

struct termios *uart_set_attr(int speed, int data_bits, int stop_bits, int parity, int flow,
                              struct termios *attr) {
  if (attr == nullptr)
    attr = uart_default_attr();
  if (attr == nullptr)
    return nullptr;

  speed_t constant = check_speed_parameter(speed);
  (void)cfsetispeed(attr, constant);
  (void)cfsetospeed(attr, constant);

  attr->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (data_bits) {
    case 5:
      attr->c_cflag |= CS5;
      break;
    case 6:
      attr->c_cflag |= CS6;
      break;
    case 7:
      attr->c_cflag |= CS7;
      break;
    default:
      attr->c_cflag |= CS8;
      break;
  }

  if (stop_bits == 2) {
    attr->c_cflag |= CSTOPB;
  } else {
    attr->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  }

  switch (parity) {
    case 'N':
      attr->c_cflag &= ~static_cast<tcflag_t>(PARENB);
      break;
    case 'O':
      attr->c_cflag |= PARENB | PARODD;
      attr->c_iflag |= INPCK | ISTRIP;
      break;
    case 'E':
      attr->c_cflag |= PARENB;
      attr->c_cflag &= ~static_cast<tcflag_t>(PARODD);
      attr->c_iflag |= INPCK | ISTRIP;
      break;
    default:
      break;
  }

  if (flow == '1') {
    attr->c_cflag |= CRTSCTS;
    attr->c_iflag |= IXON | IXOFF | IXANY;
  } else {
    attr->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    attr->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  }
  return attr;
}

int uart_init(uart_port *port, int speed, int data_bits, int stop_bits, int parity, int flow) {
  if (port == nullptr)
    return -1;
  if (port->attr_saved == 0) {
    port->attr_saved = 1;
    (void)tcgetattr(port->fd, &port->orig_attr);
  }
  struct termios *attr = uart_set_attr(speed, data_bits, stop_bits, parity, flow, nullptr);
  if (attr == nullptr)
    return -1;
  (void)tcflush(port->fd, TCIFLUSH);
  (void)tcsetattr(port->fd, TCSANOW, attr);
  free(attr);
  {
    std::lock_guard<std::mutex> hold(g_opened_lock);
    opened_line *l = port->fd < 0 ? nullptr : opened_find(port->fd);
    if (l != nullptr) {
      l->configured = true;
      l->speed = speed;
      l->data_bits = data_bits;
      l->stop_bits = stop_bits;
      l->parity = parity;
      l->flow = flow;
    }
  }
  return port->fd;
}

bool uart_line_path(int fd, char *out, size_t cap) {
  if (fd < 0 || out == nullptr || cap == 0)
    return false;
  std::lock_guard<std::mutex> hold(g_opened_lock);
  const opened_line *l = opened_find(fd);
  if (l == nullptr)
    return false;
  (void)snprintf(out, cap, "%s", l->path);
  return true;
}

int uart_line_reopen(int fd) {
  if (fd < 0)
    return -1;
  std::lock_guard<std::mutex> hold(g_opened_lock);
  opened_line *l = opened_find(fd);
  if (l == nullptr)
    return -1;
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != l->dev || now.st_ino != l->ino) {
    // The number was closed and given to another file: not ours to replace.
    l->fd = -1;
    return -1;
  }
  int fresh = open(l->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fresh < 0)
    return -1;
  struct stat st {};
  bool ok = fstat(fresh, &st) == 0 && isatty(fresh) == 1;
  if (ok && l->configured) {
    struct termios *attr =
        uart_set_attr(l->speed, l->data_bits, l->stop_bits, l->parity, l->flow, nullptr);
    ok = attr != nullptr && tcflush(fresh, TCIFLUSH) == 0 && tcsetattr(fresh, TCSANOW, attr) == 0;
    free(attr);
  }
  // dup3 swaps the file behind the number in one step: the writers of the
  // line keep using the same descriptor and never see it closed.
  ok = ok && dup3(fresh, fd, O_CLOEXEC) == fd;
  (void)close(fresh);
  if (!ok)
    return -1;
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  uart_frame_reset(fd);
  return 0;
}

int uart_line_hold(uart_port *port, const char *path) {
  if (port == nullptr || port->fd >= 0 || path == nullptr)
    return port == nullptr ? -1 : port->fd;
  // An O_PATH descriptor refuses read, write, select and the terminal calls
  // with EBADF, as -1 would, but it keeps a number of the line's own.
  int fd = open("/dev/null", O_PATH | O_CLOEXEC);
  if (fd < 0)
    return -1;
  uart_frame_reset(fd);
  uart_line_health_reset(fd);
  opened_add(fd, path);
  port->fd = fd;
  return fd;
}

uart_port *uart_line_port(uart_line line) {
  return line >= 0 && line < LINE_COUNT ? &s_lines[line] : nullptr;
}

const char *uart_line_name(int line) {
  return line >= 0 && line < LINE_COUNT ? kSerialLines[line].name : "other";
}

const char *uart_line_setting(int fd) {
  if (fd < 0)
    return nullptr;
  for (const serial_line_row &row : kSerialLines) {
    if (s_lines[row.line].fd == fd)
      return row.setting;
  }
  return nullptr;
}

void uart_lines_open(const station_settings &settings) {
  for (const serial_line_row &row : kSerialLines) {
    uart_port *port = &s_lines[row.line];
    const char *path = settings.*row.path;
    if (uart_open(port, path) < 0)
      station_log("uart_open: %s = %s: %s\n", row.setting, path, strerror(errno));
    // A line missing at start is tried again by its reader like one that
    // went away later.
    (void)uart_line_hold(port, path);
    (void)uart_init(port, 115200, 8, 1, 'N', 0);
  }
  for (const serial_line_row &row : kSerialLines)
    counters_name_line(s_lines[row.line].fd, row.line);
}

void uart_line_set_for_tests(uart_line line, const uart_port &port) {
  uart_port *slot = uart_line_port(line);
  if (slot != nullptr)
    *slot = port;
}
