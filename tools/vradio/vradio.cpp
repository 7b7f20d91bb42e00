// vradio: the virtual radio module.
//
// Plays the radio module's side of the link on three pseudo-terminals whose
// slave paths are published as symbolic links <dir>/ttyS0 (command line),
// <dir>/ttyS4 (data line) and <dir>/ttysWK0 (tag event line). It answers head
// frames with the ready word, checks each payload frame's length and CRC,
// closes sequences with a chosen word, keeps virtual tags that light up and
// go dark, emits tag event frames, takes tag firmware transfers, and is driven
// by line-based commands on a Unix domain socket and/or standard input.
// Every frame received or sent is logged with a monotonic time stamp; see
// README.md for the command set and the log format.
//
// One thread, one poll() loop: no locks. Outbound bytes wait in a queue per
// line (the master side is non-blocking), optionally paced at 115200 baud.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- basics

int64_t now_us() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  // Microseconds in 64 bits. Every deadline and pacing time here is compared with this value, so a
  // change of the wall clock cannot shift them.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// CRC-16 with polynomial 0x1021, start value 0, highest bit first and no final inversion. For the
// single byte 0x01 the register starts at 0x0100, seven shifts bring it to 0x8000, and the eighth
// shifts that bit out and leaves 0x1021. rx_byte repeats the same steps byte by byte for firmware
// data, so a change here must be made there too.
uint16_t crc16_xmodem(const uint8_t *p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Reads two bytes, high byte first. There is no length check, so the caller must know that both
// bytes exist; the same holds for be32 and the put functions.
uint16_t be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// Only the low 16 bits of v are stored; anything above is cut off silently.
void put16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::string hex(const uint8_t *p, size_t n) {
  // An empty input gives "-" so that a log line keeps its number of space-separated columns.
  if (n == 0)
    return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}
std::string hex(const std::vector<uint8_t> &v) {
  return hex(v.data(), v.size());
}

// Declared apart from its definition because GCC does not take the format attribute behind the
// declarator of a function definition. With it the compiler checks the arguments against the
// format string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  // Text beyond 511 characters is cut off, not reported. Long output such as hex dumps and lists
  // of tags is therefore joined as std::string around several short fmt calls.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  (void)vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Takes the whole string or nothing: "12x" and "" fail. On failure *out is not written, so a
// default set by the caller survives.
bool parse_u32(const std::string &s, int base, uint32_t *out) {
  if (s.empty())
    return false;
  // strtoul reports overflow through errno only and does not clear it on success, so a stale value
  // would make a good number fail. The extra bound matters where unsigned long has 64 bits.
  errno = 0;
  char *end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFul)
    return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_double(const std::string &s, double *out) {
  if (s.empty())
    return false;
  char *end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0')
    return false;
  *out = v;
  return true;
}

// State of a 64-bit xorshift generator. Zero would map to zero for ever, hence the non-zero start
// value; main mixes the seed into it.
uint64_t g_rng = 0x9E3779B97F4A7C15ull;
uint32_t rnd() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return static_cast<uint32_t>(g_rng >> 16);
}
// Uses 24 random bits, so the result runs from 0 up to 16777215/16777216 and never reaches 1. A
// fault rate of 1 therefore hits every byte, and a rate of 0 none.
double rnd01() {
  return (rnd() & 0xFFFFFF) / 16777216.0;
}

// ---------------------------------------------------------------- state

enum LineId { kSend = 0, kData = 1, kBack = 2, kLines = 3 };
// Both name tables are indexed by LineId and must keep its order. The first gives the names used
// in the log, the second the names of the published links; commands accept either.
const char *const kLineName[kLines] = {"send", "data", "back"};
const char *const kLinkName[kLines] = {"ttyS0", "ttyS4", "ttysWK0"};

// About 86.8 microseconds per byte.
constexpr double kByteUs = 1e6 / 11520.0;  // 115200 baud, 10 bits per byte
// Limit of one line's output queue: 1048576 bytes. queue_bytes discards what comes after that.
constexpr size_t kOutLimit = 1 << 20;

struct Line {
  int master = -1;
  int slave_keep = -1;  // our own slave descriptor: the master never sees a hang-up
  std::string slave_path;
  std::deque<uint8_t> out;
  // Earliest time at which the next byte may leave when pacing is on. Kept as a double because a
  // byte time is not a whole number of microseconds, and rounding it for each write would let the
  // rate drift.
  double next_byte_us = 0;
  double drop = 0, add = 0, corrupt = 0;  // per-byte fault rates on output
};

// One virtual tag. The serial number is its key: find_tag returns the first match, and addtag
// refuses a serial that is already there.
struct Tag {
  uint32_t sn = 0;
  uint16_t battery = 3000;
  uint16_t version = 0x0102;
  uint8_t label1 = 0;
  uint16_t label2 = 0;
  uint32_t label3 = 0;
  bool lit = false;
  int colour = 0, sound = 0, flash = 0;
  unsigned interval = 0, duration = 0;
  // Has a meaning only while lit is true; check_lights compares it with the current time.
  int64_t off_at_us = 0;
  // Counts each light-on, including one that reaches a tag which is already lit.
  unsigned lit_count = 0;
};

// What the parser of the command line is collecting: nothing, an 11-byte head, a 21-byte firmware
// head, a payload whose length came with the head, or firmware data counted by ota_got. Waiting
// for a payload is not a state of its own but kHunt together with await_payload.
enum RxState { kHunt, kHead, kOtaHead, kPayload, kOtaData };

struct Module {
  Line line[kLines];
  std::vector<Tag> tags;
  std::string dir, log_path, control_path;
  FILE *log = nullptr;
  // Number of the last log line. It counts from 1 in each run and is what the "frames" command
  // filters by.
  uint64_t seq = 0;
  std::deque<std::string> recent;  // the last log lines, for the "frames" command
  // answers
  std::string close_word = "FF";  // FF OO TT RR HH or empty for none
  // Sent for a refused payload or a firmware file with a wrong CRC. Empty means that a refusal
  // gets no answer.
  std::string refuse_word = "TT";
  uint8_t rr_version[4] = {0x00, 0x01, 0x00, 0x02};
  bool silent = false;
  bool pace = false;
  // One bit per line, numbered by LineId: data is 2, back is 4, both together are 6. status_text
  // compares with these sums.
  int events_mask = (1 << kBack) | (1 << kData);
  unsigned unit_ms = 1000;  // one unit of light duration
  unsigned close_delay_ms = 0;
  unsigned payload_timeout_ms = 1000;
  // Zero turns the periodic reports off.
  unsigned periodic_ms = 0;
  int64_t next_periodic_us = 0;
  // Shared by all tags and raised for each event frame built, so the numbers form one sequence
  // across the whole module.
  uint32_t event_counter = 0;
  // receive side of the command line
  RxState rx = kHunt;
  // acc holds the bytes of the frame in progress and is not emptied after a complete one; the next
  // frame overwrites it with assign. noise gathers bytes that belong to no frame until flush_noise
  // logs them.
  std::vector<uint8_t> acc, noise;
  int64_t last_rx_us = 0, noise_us = 0;
  // Set by on_head and cleared by the first byte that follows, whether it starts the payload or a
  // new head, or by the deadline.
  bool await_payload = false;
  int64_t await_deadline_us = 0;
  unsigned payload_len = 0;
  uint8_t payload_cmd = 0;
  uint32_t ota_len = 0, ota_got = 0;
  uint16_t ota_crc = 0, ota_running = 0, ota_version = 0;
  // counters
  std::map<std::string, uint64_t> counters;
  // timers
  std::multimap<int64_t, std::function<void()>> timers;
  bool quit = false;
};

// The only instance. All functions below work on it directly, which needs no locking because the
// signal handler does not touch it and only writes to a pipe.
Module M;

// ---------------------------------------------------------------- log

// One line: <seq> <t_us> <dir> <line> <kind> <status> <hex> [key=value ...]
void log_line(const char *dir, int line, const std::string &kind, const std::string &status,
              const std::string &hexbytes, const std::string &fields) {
  std::string s = fmt("%llu %lld %s %s ", static_cast<unsigned long long>(++M.seq),
                      static_cast<long long>(now_us()), dir, kLineName[line]);
  s += kind + " " + status + " " + hexbytes;
  if (!fields.empty())
    s += " " + fields;
  // The log is null until main has opened it; a line written earlier would reach only the recent
  // list. The flush after each line lets a test read the file while the program runs.
  if (M.log != nullptr) {
    (void)fprintf(M.log, "%s\n", s.c_str());
    (void)fflush(M.log);
  }
  M.recent.push_back(s);
  // One line goes out for each one that comes in, so the list stays at 200000 lines and "frames"
  // can no longer return older ones.
  if (M.recent.size() > 200000)
    M.recent.pop_front();
}

// ---------------------------------------------------------------- output

void queue_bytes(int l, const uint8_t *p, size_t n) {
  // Applies the line's faults while queueing, byte by byte: first drop, then corrupt, then add.
  // Each rate is tested for being above zero before a random number is drawn, so faults that are
  // switched off do not change the random sequence of a given seed.
  Line &ln = M.line[l];
  for (size_t i = 0; i < n; ++i) {
    if (ln.drop > 0 && rnd01() < ln.drop) {
      M.counters["fault_drop"]++;
      continue;
    }
    uint8_t b = p[i];
    if (ln.corrupt > 0 && rnd01() < ln.corrupt) {
      // Flips exactly one bit, so a corrupted byte always differs from the original.
      b = static_cast<uint8_t>(b ^ (1u << (rnd() % 8)));
      M.counters["fault_corrupt"]++;
    }
    // A full queue discards the rest of this frame, while the bytes already queued stay and go
    // out. The counter rises once per call, not once per lost byte.
    if (ln.out.size() >= kOutLimit) {
      M.counters["overflow"]++;
      return;
    }
    ln.out.push_back(b);
    if (ln.add > 0 && rnd01() < ln.add) {
      // The extra byte follows the real one and is random. It may take the queue one byte over the
      // limit, which the >= test above allows for.
      ln.out.push_back(static_cast<uint8_t>(rnd()));
      M.counters["fault_add"]++;
    }
  }
}

uint64_t faults_so_far() {
  uint64_t n = 0;
  for (const char *key : {"fault_drop", "fault_add", "fault_corrupt"}) {
    // Uses find and not operator[], because the latter would create zero entries that then show up
    // in the status reply.
    auto it = M.counters.find(key);
    n += it == M.counters.end() ? 0 : it->second;
  }
  return n;
}

// Queues and logs one outbound frame; the log line gets faults=N when the
// line's fault rates dropped, added or corrupted N of its bytes.
void emit(int l, const std::vector<uint8_t> &bytes, const std::string &kind,
          const std::string &status, const std::string &fields) {
  // The counters cover all lines together, but nothing else runs between the two readings, so the
  // difference belongs to this frame alone. Two bytes dropped and one corrupted give faults=3.
  // Bytes lost to a full queue are not included.
  const uint64_t before = faults_so_far();
  queue_bytes(l, bytes.data(), bytes.size());
  const uint64_t faults = faults_so_far() - before;
  std::string all = fields;
  if (faults > 0)
    all += (all.empty() ? "" : " ") + fmt("faults=%llu", static_cast<unsigned long long>(faults));
  // Logs the frame as it was meant, not as the faults changed it, and at the time of queueing;
  // with pacing on, the bytes leave later.
  log_line("tx", l, kind, status, hex(bytes), all);
}

// Writes as much of the queue as the line accepts and, when paced, as much as is due by now.
// Whatever remains is tried again in a later round of the main loop.
void flush_line(int l, int64_t now) {
  Line &ln = M.line[l];
  if (ln.out.empty())
    return;
  size_t allowed = ln.out.size();
  if (M.pace) {
    // After more than 2 ms without output the schedule restarts at the present. Otherwise the idle
    // time would count as credit and a whole frame could leave in one burst.
    if (ln.next_byte_us < now - 2000)
      ln.next_byte_us = static_cast<double>(now);
    if (ln.next_byte_us > now)
      return;
    // The byte due at next_byte_us itself accounts for the + 1. At 900 us behind schedule, 900 /
    // 86.8 gives 10, so 11 bytes may go; writing them moves the schedule on by about 955 us, to 55
    // us after now.
    allowed = static_cast<size_t>((now - ln.next_byte_us) / kByteUs) + 1;
    if (allowed > ln.out.size())
      allowed = ln.out.size();
  }
  uint8_t buf[4096];
  size_t n = 0;
  while (n < allowed && n < sizeof buf) {
    buf[n] = ln.out[n];
    ++n;
  }
  ssize_t w = write(ln.master, buf, n);
  // Covers a terminal buffer that is full as well as an error. The queue is left untouched, so no
  // byte is lost.
  if (w <= 0)
    return;
  // Removes only what was really written, since write may take less than it was offered.
  ln.out.erase(ln.out.begin(), ln.out.begin() + w);
  if (M.pace)
    ln.next_byte_us += static_cast<double>(w) * kByteUs;
}

// Six bytes 0x24 and the two characters of the word, eight bytes in all. The word must have at
// least two characters; send_word stops the empty word, and valid_word admits only two-character
// ones.
std::vector<uint8_t> ack_frame(const std::string &word) {
  std::vector<uint8_t> f(6, 0x24);
  f.push_back(static_cast<uint8_t>(word[0]));
  f.push_back(static_cast<uint8_t>(word[1]));
  return f;
}

// Sends an acknowledgement word on the command line (nothing when silent).
void send_word(const std::string &word, const std::string &why) {
  if (word.empty())
    return;
  // The word that would have been sent is still logged as a note, so a test can tell silence on
  // purpose from a frame that was not recognised.
  if (M.silent) {
    log_line("note", kSend, "ack", "silent", "-", "word=" + word + " why=" + why);
    return;
  }
  emit(kSend, ack_frame(word), "ack", "ok", "word=" + word + " why=" + why);
  // The word RR is followed at once by the four version bytes. They are queued as a second frame
  // and so get a log line of their own.
  if (word == "RR") {
    std::vector<uint8_t> v(M.rr_version, M.rr_version + 4);
    emit(kSend, v, "version", "ok", "");
  }
}

void send_close(const std::string &why) {
  if (M.close_delay_ms == 0) {
    send_word(M.close_word, why);
  } else {
    // The word is copied now, so a later "close" command does not change an answer already on its
    // way. The silent switch, in contrast, is read when the timer fires, inside send_word.
    std::string w = M.close_word;
    M.timers.emplace(now_us() + M.close_delay_ms * 1000ll, [w, why] { send_word(w, why); });
  }
}

// ---------------------------------------------------------------- tags

Tag *find_tag(uint32_t sn) {
  // The pointer returned leads into the vector. It is valid only until a tag is added or removed,
  // so it must not be kept between commands.
  for (auto &t : M.tags) {
    if (t.sn == sn)
      return &t;
  }
  return nullptr;
}

// Builds a 32-byte event frame: six bytes 0x24, the value 1 at 6, the serial at 10, the type at
// 16, battery at 18, version at 20, the counter at 26 and the CRC at 30. Bytes not set here stay
// zero.
std::vector<uint8_t> event_frame(const Tag &t, uint8_t type) {
  std::vector<uint8_t> f(32, 0);
  for (int i = 0; i < 6; ++i)
    f[i] = 0x24;
  put16(&f[6], 1);
  put32(&f[10], t.sn);
  f[16] = type;
  put16(&f[18], t.battery);
  put16(&f[20], t.version);
  put32(&f[26], ++M.event_counter);
  // The CRC covers the 15 bytes from 15 to 29, which include the type and the counter, so it has
  // to be computed after all of them are in place.
  put16(&f[30], crc16_xmodem(&f[15], 15));
  return f;
}

void emit_event(const Tag &t, uint8_t type, const std::string &why) {
  // The frame is built once and sent to each chosen line, so both copies carry the same counter.
  // The log text must be made after this call, because event_frame is what raises the counter
  // printed there.
  std::vector<uint8_t> f = event_frame(t, type);
  std::string fields = fmt("sn=%08X type=%02x battery=%u version=%04x counter=%u why=", t.sn, type,
                           t.battery, t.version, M.event_counter) +
                       why;
  for (int l : {kBack, kData}) {
    if (M.events_mask & (1 << l))
      emit(l, f, "event", "ok", fields);
  }
  // Counts the event once, even when it went out on two lines.
  M.counters["events_sent"]++;
}

std::string tag_text(const Tag &t) {
  return fmt(
      "tag sn=%08X lit=%d colour=%d sound=%d flash=%d interval=%u duration=%u label1=%u "
      "label2=%04x label3=%08x battery=%u version=%04x lit_count=%u",
      t.sn, t.lit ? 1 : 0, t.colour, t.sound, t.flash, t.interval, t.duration, t.label1, t.label2,
      t.label3, t.battery, t.version, t.lit_count);
}

// Lights a tag or relights it; a second light-on replaces the settings and the deadline. The
// colour byte holds the colour in bits 0 to 3, the sound in 4 and 5 and the flash in 6 and 7: 0x95
// gives colour 5, sound 1, flash 2.
void light_tag(Tag &t, uint8_t colour_byte, unsigned interval, unsigned duration) {
  t.lit = true;
  t.colour = colour_byte & 0x0F;
  t.sound = (colour_byte >> 4) & 3;
  t.flash = (colour_byte >> 6) & 3;
  t.interval = interval;
  t.duration = duration;
  t.lit_count++;
  // The cast comes first because the product does not fit 32 bits: 65535 units of 1000 ms are over
  // 65 thousand million microseconds. A duration of 0 makes the light go dark at the next
  // check_lights.
  t.off_at_us = now_us() + static_cast<int64_t>(duration) * M.unit_ms * 1000;
  log_line("note", kSend, "light", "on", "-",
           fmt("sn=%08X colour=%d sound=%d flash=%d interval=%u duration=%u", t.sn, t.colour,
               t.sound, t.flash, interval, duration));
}

// The simulator's rule model (the station passes rules through without
// reading them): per label a rule code, 1 = the tag's label equals the
// frame's, 2 = it differs, any other code (0, 3, 4, ...) = the label is not
// compared. Every virtual tag whose compared labels all match lights up with
// the frame's colour byte, interval and duration, and goes dark as after a
// light-on. A broadcast (rules 4, 4, 3) compares nothing: every tag lights.
bool rule_matches(uint8_t rule, uint32_t tag_label, uint32_t frame_label) {
  if (rule == 1)
    return tag_label == frame_label;
  if (rule == 2)
    return tag_label != frame_label;
  return true;
}

// Expects the 20-byte payload that on_payload has already checked, and reads fixed offsets without
// testing the size.
void light_by_rule(const std::vector<uint8_t> &f) {
  const uint32_t label1 = f[3], label2 = be16(&f[4]), label3 = be32(&f[6]);
  const uint8_t rule1 = f[10], rule2 = f[11], rule3 = f[12];
  const uint8_t cb = f[13];
  const unsigned interval = be16(&f[14]), duration = be16(&f[16]);
  unsigned lit = 0;
  for (auto &t : M.tags) {
    // All three labels must pass. With label1 rule 1 and the other rules 0, a frame label1 of 7
    // lights exactly the tags whose label1 is 7.
    if (rule_matches(rule1, t.label1, label1) && rule_matches(rule2, t.label2, label2) &&
        rule_matches(rule3, t.label3, label3)) {
      light_tag(t, cb, interval, duration);
      ++lit;
    }
  }
  // No match is not an error: the payload is still closed as accepted, and this note is the only
  // trace.
  if (lit == 0)
    log_line("note", kSend, "light", "none", "-", "cmd=C");
}

void check_lights(int64_t now) {
  for (auto &t : M.tags) {
    if (t.lit && now >= t.off_at_us) {
      // Cleared before the event goes out, so each light-on yields one light-off event. The main
      // loop calls this once per round, so the event can come some milliseconds after the
      // deadline.
      t.lit = false;
      log_line("note", kBack, "light", "off", "-", fmt("sn=%08X", t.sn));
      emit_event(t, 0x82, "light-off");
    }
  }
}

// ---------------------------------------------------------------- receive

void flush_noise() {
  // Called before a new frame begins as well as after a pause, so that stray bytes are logged
  // ahead of the frame that followed them.
  if (M.noise.empty())
    return;
  log_line("rx", kSend, "noise", "junk", hex(M.noise), fmt("len=%zu", M.noise.size()));
  M.counters["rx_noise_bytes"] += M.noise.size();
  M.noise.clear();
}

// Logs the bytes in acc, so callers must leave the refused frame there until this returns. The
// answer goes out at once; the delay for closing words does not apply to it.
void refuse(const std::string &kind, const std::string &status, const std::string &fields) {
  log_line("rx", kSend, kind, status, hex(M.acc), fields);
  M.counters["refused"]++;
  send_word(M.refuse_word, "refused");
}

void on_head(const std::vector<uint8_t> &f) {
  uint8_t letter = f[3];
  unsigned length = f[6];
  unsigned count = be16(&f[9]);
  // Fixed parts of a head: bytes 4 and 5 are zero, and bytes 7 and 8 hold the value 3. A deviation
  // only marks the log line "odd"; the head is answered and its payload awaited all the same.
  bool constants = f[4] == 0 && f[5] == 0 && be16(&f[7]) == 3;
  bool known = letter == 'A' || letter == 'B' || letter == 'C';
  std::string fields =
      fmt("cmd=%c param=%u len=%u count=%u", known ? letter : '?', f[2], length, count);
  log_line("rx", kSend, "head", known && constants ? "ok" : "odd", hex(f), fields);
  M.counters["rx_head"]++;
  // The ready word does not depend on the chosen closing word, but silent mode holds it back too.
  send_word("##", "head");
  M.await_payload = true;
  // Time runs from the handling of the head, not from the moment the ready word has left the line.
  M.await_deadline_us = now_us() + M.payload_timeout_ms * 1000ll;
  // Taken from a single byte, so at most 255. It is trusted as the number of bytes to collect;
  // on_payload later checks whether it suits the command.
  M.payload_len = length;
  M.payload_cmd = letter;
}

// Checks the payload in acc, then logs it, carries it out and sends the closing word. The length
// is checked before the CRC, so a frame with both faults is reported as "bad-len".
void on_payload() {
  const std::vector<uint8_t> &f = M.acc;
  const size_t n = f.size();
  M.counters["rx_payload"]++;
  // The subtraction cannot wrap: rx_byte refuses announced lengths below 5 before a payload is
  // collected.
  uint16_t want = crc16_xmodem(f.data(), n - 2);
  uint16_t got = be16(&f[n - 2]);
  bool shape = false;
  unsigned tags = 0;
  // Command A has 3 leading bytes, 5 bytes of light settings, 4 bytes per tag and 2 of CRC: 14
  // bytes for one tag, 30 for the maximum of five.
  if (M.payload_cmd == 'A' && n >= 14 && (n - 10) % 4 == 0) {
    tags = static_cast<unsigned>((n - 10) / 4);
    shape = tags >= 1 && tags <= 5;
  } else if (M.payload_cmd == 'B' && n >= 16 && (n - 5) % 11 == 0) {
    // Command B has 3 leading bytes, 11 per tag and 2 of CRC: 16 bytes for one tag, 60 for five.
    tags = static_cast<unsigned>((n - 5) / 11);
    shape = tags >= 1 && tags <= 5;
  } else if (M.payload_cmd == 'C') {
    shape = n == 20;
  }
  // The third byte counts what follows it, CRC included. An A payload for two tags has 18 bytes
  // and must carry 15 there. An unknown command letter never sets shape and ends here as well.
  if (!shape || f[0] != 0 || f[1] != 0 || f[2] != n - 3) {
    refuse("payload", "bad-len", fmt("cmd=%c len=%zu lbyte=%u", M.payload_cmd, n, f[2]));
    return;
  }
  if (want != got) {
    refuse("payload", "bad-crc", fmt("cmd=%c want=%04x got=%04x", M.payload_cmd, want, got));
    return;
  }
  std::string fields;
  if (M.payload_cmd == 'A') {
    uint8_t cb = f[3];
    unsigned interval = be16(&f[4]), duration = be16(&f[6]);
    std::string sns;
    fields = fmt("cmd=A colour=%d sound=%d flash=%d interval=%u duration=%u sns=", cb & 15,
                 (cb >> 4) & 3, (cb >> 6) & 3, interval, duration);
    // The serials are collected first so that the payload's own log line comes before the notes
    // about the lights it switches.
    std::vector<uint32_t> list;
    for (unsigned k = 0; k < tags; ++k) {
      uint32_t sn = be32(&f[8 + 4 * k]);
      list.push_back(sn);
      fields += fmt(k == 0 ? "%08X" : ",%08X", sn);
    }
    log_line("rx", kSend, "payload", "ok", hex(f), fields);
    for (uint32_t sn : list) {
      Tag *t = find_tag(sn);
      // An unknown serial is only noted. The other tags light up, and the payload still gets the
      // closing word.
      if (t == nullptr) {
        log_line("note", kSend, "light", "unknown", "-", fmt("sn=%08X", sn));
      } else {
        light_tag(*t, cb, interval, duration);
      }
    }
  } else if (M.payload_cmd == 'B') {
    fields = "cmd=B tags=";
    for (unsigned k = 0; k < tags; ++k) {
      // One record of 11 bytes: serial (4), label1 (1), label2 (2), label3 (4). The first loop
      // only builds the log text; the second applies the labels, so that the payload line comes
      // first in the log.
      const uint8_t *r = &f[3 + 11 * k];
      uint32_t sn = be32(r);
      fields += fmt(k == 0 ? "%08X:%u:%04x:%08x" : ",%08X:%u:%04x:%08x", sn, r[4], be16(r + 5),
                    be32(r + 7));
    }
    log_line("rx", kSend, "payload", "ok", hex(f), fields);
    for (unsigned k = 0; k < tags; ++k) {
      const uint8_t *r = &f[3 + 11 * k];
      Tag *t = find_tag(be32(r));
      if (t == nullptr) {
        log_line("note", kSend, "label", "unknown", "-", fmt("sn=%08X", be32(r)));
        continue;
      }
      t->label1 = r[4];
      t->label2 = be16(r + 5);
      t->label3 = be32(r + 7);
      log_line(
          "note", kSend, "label", "set", "-",
          fmt("sn=%08X label1=%u label2=%04x label3=%08x", t->sn, t->label1, t->label2, t->label3));
    }
  } else {
    uint8_t cb = f[13];
    fields =
        fmt("cmd=C label1=%u label2=%04x label3=%08x rule1=%u rule2=%u rule3=%u colour=%d sound=%d "
            "flash=%d interval=%u duration=%u",
            f[3], be16(&f[4]), be32(&f[6]), f[10], f[11], f[12], cb & 15, (cb >> 4) & 3,
            (cb >> 6) & 3, be16(&f[14]), be16(&f[16]));
    log_line("rx", kSend, "payload", "ok", hex(f), fields);
    light_by_rule(f);
  }
  // Reached by accepted payloads only; the refusals above have already sent their word and
  // returned.
  send_close("payload");
}

void on_ota_head(const std::vector<uint8_t> &f) {
  // A 24-bit length, high byte first: 00 01 00 means 256 bytes of data.
  M.ota_len = (static_cast<uint32_t>(f[4]) << 16) | (f[5] << 8) | f[6];
  M.ota_crc = be16(&f[7]);
  M.ota_version = be16(&f[10]);
  // Count and running CRC start afresh here, because a transfer cut off earlier leaves its values
  // behind.
  M.ota_got = 0;
  M.ota_running = 0;
  bool constants = f[9] == 0x21 && be16(&f[12]) == 3 && f[14] == 0xF8 && f[15] == 0 && f[16] == 0 &&
                   f[17] == 0 && f[18] == 0xFF && f[19] == 0xFF && f[20] == 0xFF;
  log_line("rx", kSend, "otahead", constants ? "ok" : "odd", hex(f),
           fmt("len=%u crc=%04x version=%u", M.ota_len, M.ota_crc, M.ota_version));
  M.counters["rx_otahead"]++;
}

void ota_complete() {
  // The file itself is not kept; its running CRC decides. A file of length 0 passes only if the
  // head announces CRC 0.
  bool ok = M.ota_running == M.ota_crc;
  log_line("rx", kSend, "otadata", ok ? "ok" : "bad-crc", "-",
           fmt("len=%u want=%04x got=%04x version=%u", M.ota_got, M.ota_crc, M.ota_running,
               M.ota_version));
  M.rx = kHunt;
  if (ok) {
    M.counters["ota_ok"]++;
    // A good transfer is always answered with OO, whatever closing word is set, and without the
    // closing delay.
    send_word("OO", "ota");
  } else {
    M.counters["refused"]++;
    send_word(M.refuse_word, "refused");
  }
}

// Feeds one received byte of the command line into the frame parser.
void rx_byte(uint8_t b, int64_t t) {
  // Noted for each byte, since the time-outs in check_rx_timeouts measure the silence after the
  // last one.
  M.last_rx_us = t;
  switch (M.rx) {
    case kOtaData: {
      // CRC over the file as it streams in.
      M.ota_running = static_cast<uint16_t>(M.ota_running ^ (b << 8));
      for (int k = 0; k < 8; ++k) {
        M.ota_running = (M.ota_running & 0x8000)
                            ? static_cast<uint16_t>((M.ota_running << 1) ^ 0x1021)
                            : static_cast<uint16_t>(M.ota_running << 1);
      }
      // Counts before comparing, so the check runs on the last byte of the file. Length 0 never
      // gets here; the kOtaHead case handles it.
      if (++M.ota_got == M.ota_len)
        ota_complete();
      return;
    }
    case kPayload:
      M.acc.push_back(b);
      if (M.acc.size() == M.payload_len) {
        // Back to kHunt before the payload is handled, so the parser is ready for a new head
        // whatever on_payload decides.
        M.rx = kHunt;
        on_payload();
      }
      return;
    case kHead:
      M.acc.push_back(b);
      // A head starts with two bytes 0x23. If the second one differs, both count as noise.
      if (M.acc.size() == 2 && b != 0x23) {
        M.noise.insert(M.noise.end(), M.acc.begin(), M.acc.end());
        M.acc.clear();
        M.rx = kHunt;
      } else if (M.acc.size() == 11) {
        M.rx = kHunt;
        on_head(M.acc);
      }
      return;
    case kOtaHead: {
      static const uint8_t kMagic[4] = {0x40, 0x4F, 0x54, 0x57};
      M.acc.push_back(b);
      size_t i = M.acc.size() - 1;
      // Only the first four bytes are compared, each as it arrives. The first mismatch turns all
      // that was collected into noise.
      if (i < 4 && b != kMagic[i]) {
        M.noise.insert(M.noise.end(), M.acc.begin(), M.acc.end());
        M.acc.clear();
        M.rx = kHunt;
      } else if (M.acc.size() == 21) {
        on_ota_head(M.acc);
        // Must come before ota_complete, which sets kHunt again. In the other order an empty file
        // would leave the parser waiting for data.
        M.rx = kOtaData;
        // With length 0 no data byte will follow to trigger the check, so it is made here.
        if (M.ota_len == 0)
          ota_complete();
      }
      return;
    }
    case kHunt:
      break;
  }
  // After a head, a byte other than the two frame starters opens the payload. That loses no valid
  // payload, because on_payload demands 0 as the first byte.
  if (M.await_payload && b != 0x23 && b != 0x40) {
    flush_noise();
    M.await_payload = false;
    // Three leading bytes and two of CRC need at least 5. A shorter announcement is refused on its
    // first byte, and the bytes after it are treated as noise.
    if (M.payload_len < 5) {
      M.acc.assign(1, b);
      refuse("payload", "bad-len", fmt("cmd=%c len=%u", M.payload_cmd, M.payload_len));
      M.acc.clear();
      return;
    }
    M.acc.assign(1, b);
    M.rx = kPayload;
    return;
  }
  if (b == 0x23 || b == 0x40) {
    flush_noise();
    // A new frame started in place of the payload. This is only noted; no refusal word goes out,
    // as the new frame gets its own answer.
    if (M.await_payload) {
      log_line("note", kSend, "payload", "missing", "-",
               fmt("cmd=%c len=%u", M.payload_cmd, M.payload_len));
      M.await_payload = false;
    }
    M.acc.assign(1, b);
    M.rx = b == 0x23 ? kHead : kOtaHead;
    return;
  }
  if (M.noise.empty())
    M.noise_us = t;
  M.noise.push_back(b);
  // Reported in portions of 64 bytes, so a steady stream of junk neither grows the buffer nor
  // stays out of the log.
  if (M.noise.size() >= 64)
    flush_noise();
}

// Frames cut off by silence, payloads that never came, noise to report.
void check_rx_timeouts(int64_t now) {
  const int64_t gap = now - M.last_rx_us;
  // A head cut off by more than 100 ms of silence is logged and dropped without an answer, whereas
  // an unfinished payload below is refused with a word.
  if ((M.rx == kHead || M.rx == kOtaHead) && gap > 100000) {
    log_line("rx", kSend, M.rx == kHead ? "head" : "otahead", "truncated", hex(M.acc),
             fmt("len=%zu", M.acc.size()));
    M.acc.clear();
    M.rx = kHunt;
  } else if (M.rx == kPayload && gap > 100000) {
    M.rx = kHunt;
    refuse("payload", "truncated",
           fmt("cmd=%c len=%zu want=%u", M.payload_cmd, M.acc.size(), M.payload_len));
  } else if (M.rx == kOtaData && gap > 3000000) {
    log_line("rx", kSend, "otadata", "truncated", "-", fmt("len=%u want=%u", M.ota_got, M.ota_len));
    M.rx = kHunt;
  }
  if (!M.noise.empty() && now - M.last_rx_us > 50000)
    flush_noise();
  if (M.await_payload && M.rx == kHunt && now >= M.await_deadline_us) {
    M.await_payload = false;
    // acc still holds the head at this point. Without clearing it, refuse would log the head's
    // bytes as if they were the payload.
    M.acc.clear();
    refuse("payload", "timeout", fmt("cmd=%c want=%u", M.payload_cmd, M.payload_len));
  }
}

void rx_raw(int l, const uint8_t *p, size_t n, int64_t t) {
  // Only the command line is parsed. Bytes arriving on the other two lines are logged as
  // unexpected and have no further effect.
  if (l == kSend) {
    for (size_t i = 0; i < n; ++i)
      rx_byte(p[i], t);
  } else {
    log_line("rx", l, "raw", "unexpected", hex(p, n), fmt("len=%zu", n));
  }
}

// ---------------------------------------------------------------- control

int line_by_name(const std::string &s) {
  for (int l = 0; l < kLines; ++l) {
    if (s == kLineName[l] || s == kLinkName[l])
      return l;
  }
  return -1;
}

bool valid_word(const std::string &w) {
  return w == "FF" || w == "OO" || w == "TT" || w == "RR" || w == "HH" || w == "##";
}

bool parse_hex_bytes(const std::string &s, std::vector<uint8_t> *out) {
  // An odd number of digits is refused. An empty string succeeds with no bytes, so callers check
  // the size themselves.
  if (s.size() % 2 != 0)
    return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t v = 0;
    if (!parse_u32(s.substr(i, 2), 16, &v))
      return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string status_text() {
  std::string s =
      fmt("status close=%s refuse=%s silent=%d pace=%d events=%s unit_ms=%u close_delay_ms=%u "
          "periodic_ms=%u tags=%zu seq=%llu",
          M.close_word.empty() ? "none" : M.close_word.c_str(),
          M.refuse_word.empty() ? "none" : M.refuse_word.c_str(), M.silent ? 1 : 0, M.pace ? 1 : 0,
          M.events_mask == 6 ? "both" : (M.events_mask == 4 ? "back" : "data"), M.unit_ms,
          M.close_delay_ms, M.periodic_ms, M.tags.size(), static_cast<unsigned long long>(M.seq));
  // A counter appears only after its first increase; a missing name means zero.
  for (const auto &[k, v] : M.counters) {
    s += fmt(" %s=%llu", k.c_str(), static_cast<unsigned long long>(v));
  }
  for (int l = 0; l < kLines; ++l) {
    s += fmt(" %s_queued=%zu %s_path=%s", kLineName[l], M.line[l].out.size(), kLineName[l],
             M.line[l].slave_path.c_str());
  }
  return s;
}

const char kHelp[] =
    "commands: close FF|OO|TT|RR|HH|none; refuse <word>|none; rrversion <8 hex>; "
    "silent on|off; pace on|off; events back|data|both; unit <ms>; delay <ms>; "
    "payload_timeout <ms>; press <sn>; report <sn> <type> <battery>; battery <sn> <value>; "
    "periodic <ms>|off; addtag <sn> [battery]; deltag <sn>; ack <word>; send <line> <hex>; "
    "noise <line> <n>; broken <line> [short|preamble|crc]; drop|add|corrupt <rate> [line]; "
    "tags; status; frames [from_seq]; quit";

// Runs one command line; the reply is zero or more data lines and a last line
// "ok" or "err <reason>".
std::string run_command(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> a;
  for (std::string w; in >> w;)
    a.push_back(w);
  if (a.empty())
    return "err empty\n";
  const std::string &c = a[0];
  // A missing argument reads as an empty string, which the parsers and word checks below refuse,
  // so most commands need no count of their arguments.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  uint32_t v = 0;
  if (c == "help")
    return std::string(kHelp) + "\nok\n";
  if (c == "close" || c == "refuse") {
    std::string w = arg(1);
    if (w != "none" && !valid_word(w))
      return "err word\n";
    (c == "close" ? M.close_word : M.refuse_word) = w == "none" ? "" : w;
    return "ok\n";
  }
  if (c == "rrversion") {
    std::vector<uint8_t> b;
    if (!parse_hex_bytes(arg(1), &b) || b.size() != 4)
      return "err bytes\n";
    memcpy(M.rr_version, b.data(), 4);
    return "ok\n";
  }
  if (c == "silent" || c == "pace") {
    if (arg(1) != "on" && arg(1) != "off")
      return "err on|off\n";
    (c == "silent" ? M.silent : M.pace) = arg(1) == "on";
    return "ok\n";
  }
  if (c == "events") {
    if (arg(1) == "back") {
      M.events_mask = 1 << kBack;
    } else if (arg(1) == "data") {
      M.events_mask = 1 << kData;
    } else if (arg(1) == "both") {
      M.events_mask = (1 << kBack) | (1 << kData);
    } else {
      return "err back|data|both\n";
    }
    return "ok\n";
  }
  // New values apply from the next use on. Lights already burning keep their deadline, and so do
  // closing words already scheduled.
  if (c == "unit" || c == "delay" || c == "payload_timeout") {
    if (!parse_u32(arg(1), 10, &v))
      return "err number\n";
    (c == "unit" ? M.unit_ms : c == "delay" ? M.close_delay_ms : M.payload_timeout_ms) = v;
    return "ok\n";
  }
  // These four share the lookup of the tag. Serials are read as hexadecimal, battery values as
  // decimal.
  if (c == "press" || c == "report" || c == "battery" || c == "deltag") {
    if (!parse_u32(arg(1), 16, &v))
      return "err sn\n";
    Tag *t = find_tag(v);
    if (t == nullptr)
      return "err unknown tag\n";
    if (c == "press") {
      emit_event(*t, 0x81, "press");
    } else if (c == "report") {
      uint32_t type = 0, bat = 0;
      if (!parse_u32(arg(2), 16, &type) || type > 0xFF)
        return "err type\n";
      if (!parse_u32(arg(3), 10, &bat) || bat > 0xFFFF)
        return "err battery\n";
      // Stored before the event is built, so the frame already carries the new value, which the
      // tag keeps afterwards.
      t->battery = static_cast<uint16_t>(bat);
      emit_event(*t, static_cast<uint8_t>(type), "report");
    } else if (c == "battery") {
      uint32_t bat = 0;
      if (!parse_u32(arg(2), 10, &bat) || bat > 0xFFFF)
        return "err battery\n";
      t->battery = static_cast<uint16_t>(bat);
    } else {
      // The index is worked out from the pointer. After the erase, t no longer refers to this tag
      // and must not be used.
      M.tags.erase(M.tags.begin() + (t - M.tags.data()));
    }
    return "ok\n";
  }
  if (c == "addtag") {
    if (!parse_u32(arg(1), 16, &v))
      return "err sn\n";
    if (find_tag(v) != nullptr)
      return "err exists\n";
    Tag t;
    t.sn = v;
    uint32_t bat = 0;
    if (!arg(2).empty()) {
      if (!parse_u32(arg(2), 10, &bat) || bat > 0xFFFF)
        return "err battery\n";
      t.battery = static_cast<uint16_t>(bat);
    }
    // Added only after all arguments have been checked, so a bad battery value leaves the list as
    // it was.
    M.tags.push_back(t);
    return "ok\n";
  }
  if (c == "periodic") {
    if (arg(1) == "off") {
      M.periodic_ms = 0;
    } else if (parse_u32(arg(1), 10, &v) && v > 0) {
      M.periodic_ms = v;
      // The first reports come one full interval after the command, not at once.
      M.next_periodic_us = now_us() + v * 1000ll;
    } else {
      return "err <ms>|off\n";
    }
    return "ok\n";
  }
  if (c == "ack") {
    if (!valid_word(arg(1)))
      return "err word\n";
    send_word(arg(1), "command");
    return "ok\n";
  }
  // Looked up early for send, noise and broken, which each refuse -1. For the commands further
  // down the first argument is no line name, and they ignore this value.
  int l = line_by_name(arg(1));
  if (c == "send") {
    std::vector<uint8_t> b;
    if (l < 0)
      return "err line\n";
    if (!parse_hex_bytes(arg(2), &b) || b.empty())
      return "err bytes\n";
    emit(l, b, "raw", "ok", fmt("len=%zu", b.size()));
    return "ok\n";
  }
  if (c == "noise") {
    if (l < 0)
      return "err line\n";
    if (!parse_u32(arg(2), 10, &v) || v == 0 || v > 65536)
      return "err count\n";
    std::vector<uint8_t> b(v);
    for (auto &x : b)
      x = static_cast<uint8_t>(rnd());
    emit(l, b, "noise", "ok", fmt("len=%u", v));
    return "ok\n";
  }
  if (c == "broken") {
    if (l < 0)
      return "err line\n";
    std::string kind = arg(2).empty() ? "preamble" : arg(2);
    std::vector<uint8_t> f;
    if (l == kSend) {
      f = ack_frame(M.close_word.empty() ? "FF" : M.close_word);
    } else {
      // Without any tag the event is built for a stand-by tag with serial 0 and default values, so
      // "broken" works on an empty list too.
      Tag dummy;
      dummy.sn = M.tags.empty() ? 0 : M.tags[0].sn;
      f = event_frame(M.tags.empty() ? dummy : M.tags[0], 0x83);
    }
    if (kind == "short") {
      // Keeps half the frame and one byte more: 5 of 8 bytes of an acknowledgement, 17 of 32 of an
      // event.
      f.resize(f.size() / 2 + 1);
    } else if (kind == "preamble") {
      f[5] = 0x25;
    } else if (kind == "crc" && l != kSend) {
      // Inverts the high byte of the CRC, so it can never match. An acknowledgement has no CRC,
      // which is why this kind is refused on the command line of the module.
      f[30] ^= 0xFF;
    } else {
      return "err short|preamble|crc\n";
    }
    emit(l, f, "broken", kind, "");
    return "ok\n";
  }
  if (c == "drop" || c == "add" || c == "corrupt") {
    double rate = 0;
    if (!parse_double(arg(1), &rate) || rate < 0 || rate > 1)
      return "err rate\n";
    // -1 stands for all lines here, so an unknown name has to be told apart from a missing one by
    // the test that follows.
    int only = arg(2).empty() ? -1 : line_by_name(arg(2));
    if (!arg(2).empty() && only < 0)
      return "err line\n";
    for (int k = 0; k < kLines; ++k) {
      if (only >= 0 && k != only)
        continue;
      (c == "drop" ? M.line[k].drop : c == "add" ? M.line[k].add : M.line[k].corrupt) = rate;
    }
    return "ok\n";
  }
  if (c == "tags") {
    std::string s;
    for (const auto &t : M.tags)
      s += tag_text(t) + "\n";
    return s + "ok\n";
  }
  if (c == "status")
    return status_text() + "\nok\n";
  if (c == "frames") {
    uint32_t from = 0;
    if (!arg(1).empty() && !parse_u32(arg(1), 10, &from))
      return "err seq\n";
    std::string s;
    for (const auto &line : M.recent) {
      // Each stored line begins with its sequence number, and the conversion stops at the space
      // after it. A start of 0 returns everything still held.
      if (strtoull(line.c_str(), nullptr, 10) >= from)
        s += line + "\n";
    }
    return s + "ok\n";
  }
  if (c == "quit") {
    M.quit = true;
    return "ok\n";
  }
  return "err unknown command\n";
}

// One control connection. in keeps an unfinished command line between reads, out the part of the
// replies not yet accepted by the socket. A negative fd marks a connection to be removed.
struct Client {
  int fd;
  std::string in;
  std::string out;
};

// ---------------------------------------------------------------- setup

int g_sig_pipe[2] = {-1, -1};
// Only write is called, which is allowed in a signal handler. The byte makes the pipe readable, so
// poll returns and the main loop ends in the normal way, with its cleanup.
void on_signal(int) {
  char c = 1;
  (void)!write(g_sig_pipe[1], &c, 1);
}

bool open_pty(Line &ln) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
    return false;
  const char *name = ptsname(m);
  if (name == nullptr)
    return false;
  ln.slave_path = name;
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0)
    return false;
  struct termios t {};
  // Raw mode keeps the terminal layer from changing bytes or echoing them. With echo on, whatever
  // the module sends would come back to it as input.
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    (void)cfsetispeed(&t, B115200);
    (void)cfsetospeed(&t, B115200);
    (void)tcsetattr(s, TCSANOW, &t);
  }
  int flags = fcntl(m, F_GETFL);
  (void)fcntl(m, F_SETFL, flags | O_NONBLOCK);
  ln.master = m;
  ln.slave_keep = s;
  return true;
}

// The link is made under a temporary name and renamed over the old one. The rename replaces a link
// left by an earlier run in one step, so a reader never finds the name missing.
bool publish_link(const std::string &target, const std::string &link) {
  std::string tmp = link + ".tmp";
  (void)unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0)
    return false;
  return rename(tmp.c_str(), link.c_str()) == 0;
}

void usage() {
  (void)fprintf(stderr,
                "usage: vradio --dir DIR [--control SOCKET] [--log FILE] [--stdin]\n"
                "              [--tags N | --serials SN,SN,...] [--close WORD|none]\n"
                "              [--unit-ms MS] [--events back|data|both] [--pace] [--seed N]\n");
}

}  // namespace

int main(int argc, char **argv) {
  bool use_stdin = false;
  unsigned tag_count = 12;
  std::string serials, close_word = "FF", events = "both";
  uint32_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves on past it. At the end of the list it gives an empty
    // string, which the number parser refuses.
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    uint32_t n = 0;
    if (a == "--dir") {
      M.dir = val();
    } else if (a == "--control") {
      M.control_path = val();
    } else if (a == "--log") {
      M.log_path = val();
    } else if (a == "--stdin") {
      use_stdin = true;
    } else if (a == "--tags" && parse_u32(val(), 10, &n) && n <= 5000) {
      tag_count = n;
    } else if (a == "--serials") {
      serials = val();
    } else if (a == "--close") {
      close_word = val();
    } else if (a == "--unit-ms" && parse_u32(val(), 10, &n)) {
      M.unit_ms = n;
    } else if (a == "--events") {
      events = val();
    } else if (a == "--pace") {
      M.pace = true;
    } else if (a == "--seed" && parse_u32(val(), 10, &n)) {
      seed = n;
    } else {
      usage();
      return 2;
    }
  }
  if (M.dir.empty()) {
    usage();
    return 2;
  }
  // The same seed gives the same run of faults and noise for the same sequence of output; seed 0
  // keeps the built-in start value.
  g_rng ^= static_cast<uint64_t>(seed) * 0x2545F4914F6CDD1Dull;
  if (close_word != "none" && !valid_word(close_word)) {
    usage();
    return 2;
  }
  M.close_word = close_word == "none" ? "" : close_word;
  // Uses the command itself to check and set the value. This is possible before the log is open
  // because "events" writes no log line.
  if (run_command("events " + events) != "ok\n") {
    usage();
    return 2;
  }
  // A list of serials takes the place of the numbered tags; the count is then ignored.
  if (!serials.empty()) {
    std::stringstream ss(serials);
    for (std::string item; std::getline(ss, item, ',');) {
      uint32_t sn = 0;
      if (!parse_u32(item, 16, &sn)) {
        (void)fprintf(stderr, "vradio: bad serial %s\n", item.c_str());
        return 2;
      }
      Tag t;
      t.sn = sn;
      M.tags.push_back(t);
    }
  } else {
    for (unsigned k = 0; k < tag_count; ++k) {
      Tag t;
      // Consecutive serials: 00A1B2C3, 00A1B2C4 and so on.
      t.sn = 0x00A1B2C3u + k;
      M.tags.push_back(t);
    }
  }
  if (M.log_path.empty())
    M.log_path = M.dir + "/vradio.log";
  if (M.control_path.empty())
    M.control_path = M.dir + "/vradio.sock";

  // A test that dies without stopping us must not leave us behind.
  const pid_t parent = getppid();
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the prctl call took effect, and then its death signal would
  // never come. A changed parent process shows this case.
  if (getppid() != parent)
    return 1;
  (void)signal(SIGPIPE, SIG_IGN);
  // The pipe must exist before the handlers are installed, since on_signal writes to it.
  // Non-blocking, so that a full pipe cannot hang the handler.
  if (pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return 1;
  (void)signal(SIGTERM, on_signal);
  (void)signal(SIGINT, on_signal);

  // Opened for appending: lines of earlier runs stay, while the sequence numbers begin at 1 again.
  M.log = fopen(M.log_path.c_str(), "a");
  if (M.log == nullptr) {
    (void)fprintf(stderr, "vradio: cannot open log %s: %s\n", M.log_path.c_str(), strerror(errno));
    return 1;
  }
  for (auto &ln : M.line) {
    if (!open_pty(ln)) {
      (void)fprintf(stderr, "vradio: cannot create a pseudo-terminal: %s\n", strerror(errno));
      return 1;
    }
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the field, because its closing zero byte is copied along with
  // it.
  if (listener < 0 || M.control_path.size() >= sizeof addr.sun_path) {
    (void)fprintf(stderr, "vradio: control socket path unusable: %s\n", M.control_path.c_str());
    return 1;
  }
  memcpy(addr.sun_path, M.control_path.c_str(), M.control_path.size() + 1);
  (void)unlink(M.control_path.c_str());
  if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0) {
    (void)fprintf(stderr, "vradio: cannot listen on %s: %s\n", M.control_path.c_str(),
                  strerror(errno));
    return 1;
  }
  // The links come after the control socket is listening, and the ready line after both, so
  // whoever waits for that line can use them all.
  for (int l = 0; l < kLines; ++l) {
    std::string link = M.dir + "/" + kLinkName[l];
    if (!publish_link(M.line[l].slave_path, link)) {
      (void)fprintf(stderr, "vradio: cannot publish %s: %s\n", link.c_str(), strerror(errno));
      return 1;
    }
    log_line("note", l, "line", "up", "-", "link=" + link + " path=" + M.line[l].slave_path);
  }
  (void)printf("vradio ready dir=%s control=%s log=%s\n", M.dir.c_str(), M.control_path.c_str(),
               M.log_path.c_str());
  (void)fflush(stdout);

  std::vector<Client> clients;
  std::string stdin_buf;
  bool stdin_open = use_stdin;
  while (!M.quit) {
    int64_t now = now_us();
    // Timers, lights, periodic reports, receive time-outs.
    while (!M.timers.empty() && M.timers.begin()->first <= now) {
      // Copied and removed before it is called, so a timer function may add timers without
      // disturbing the entry being run.
      auto fn = M.timers.begin()->second;
      M.timers.erase(M.timers.begin());
      fn();
    }
    check_lights(now);
    if (M.periodic_ms > 0 && now >= M.next_periodic_us) {
      for (const auto &t : M.tags)
        emit_event(t, 0x83, "periodic");
      // Counted from now and not from the missed time, so a delayed round does not cause a burst
      // of reports to catch up.
      M.next_periodic_us = now + M.periodic_ms * 1000ll;
    }
    check_rx_timeouts(now);
    for (int l = 0; l < kLines; ++l)
      flush_line(l, now);

    std::vector<struct pollfd> pfd;
    for (auto &ln : M.line) {
      short ev = POLLIN;
      // Writability is asked for only when a byte is due. Otherwise poll would return at once each
      // time and the loop would spin.
      if (!ln.out.empty() && !(M.pace && ln.next_byte_us > now))
        ev |= POLLOUT;
      pfd.push_back({ln.master, ev, 0});
    }
    pfd.push_back({listener, POLLIN, 0});
    pfd.push_back({g_sig_pipe[0], POLLIN, 0});
    // poll ignores a descriptor of -1, so the entry can stay and the fixed positions hold: the
    // lines, then the listener, the signal pipe and standard input.
    pfd.push_back({stdin_open ? 0 : -1, POLLIN, 0});
    const size_t first_client = pfd.size();
    for (auto &c : clients) {
      pfd.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    // Lights and periodic reports do not shorten the wait, so these 20 ms bound how late they can
    // be. While a frame is being received or output is queued, 1 ms is used.
    int timeout_ms = 20;
    bool busy = M.rx != kHunt || M.await_payload || !M.noise.empty();
    for (auto &ln : M.line)
      busy = busy || !ln.out.empty();
    if (busy)
      timeout_ms = 1;
    if (!M.timers.empty()) {
      // Rounded down to whole milliseconds, so the loop may wake shortly before a timer is due and
      // go round again, but does not oversleep it by the rounding.
      int64_t d = (M.timers.begin()->first - now) / 1000;
      if (d < timeout_ms)
        timeout_ms = d < 0 ? 0 : static_cast<int>(d);
    }
    if (poll(pfd.data(), pfd.size(), timeout_ms) < 0 && errno != EINTR)
      break;
    now = now_us();
    for (int l = 0; l < kLines; ++l) {
      if (pfd[l].revents & POLLIN) {
        uint8_t buf[4096];
        ssize_t n = read(M.line[l].master, buf, sizeof buf);
        if (n > 0)
          rx_raw(l, buf, static_cast<size_t>(n), now);
      }
      if (pfd[l].revents & POLLOUT)
        flush_line(l, now);
    }
    if (pfd[kLines + 1].revents & POLLIN)
      break;  // signal
    if (pfd[kLines].revents & POLLIN) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0)
        clients.push_back({fd, "", ""});
    }
    if (stdin_open && (pfd[kLines + 2].revents & (POLLIN | POLLHUP))) {
      char buf[1024];
      ssize_t n = read(0, buf, sizeof buf);
      // The end of standard input only stops reading commands from it; the module runs on.
      if (n <= 0) {
        stdin_open = false;
      } else {
        stdin_buf.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = stdin_buf.find('\n')) != std::string::npos;) {
          std::string reply = run_command(stdin_buf.substr(0, nl));
          stdin_buf.erase(0, nl + 1);
          (void)fputs(reply.c_str(), stdout);
          (void)fflush(stdout);
        }
      }
    }
    for (size_t k = 0; k < clients.size(); ++k) {
      Client &c = clients[k];
      short re = pfd[first_client + k].revents;
      bool dead = false;
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          // No data at the moment is no reason to drop the connection; end of file or another
          // error is.
          dead = !(n < 0 && errno == EAGAIN);
        } else {
          c.in.append(buf, static_cast<size_t>(n));
          for (size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
            c.out += run_command(c.in.substr(0, nl));
            c.in.erase(0, nl + 1);
          }
          // Complete lines have been taken out by now, so this limits a single line without an end
          // to 64 KiB.
          if (c.in.size() > 65536)
            dead = true;
        }
      }
      // Replies are written straight away, without waiting for the next poll. This also lets the
      // answer to "quit" go out before the loop ends.
      while (!dead && !c.out.empty()) {
        ssize_t w = write(c.fd, c.out.data(), c.out.size());
        if (w <= 0) {
          dead = !(w < 0 && errno == EAGAIN);
          break;
        }
        c.out.erase(0, static_cast<size_t>(w));
      }
      if (dead)
        c.fd = -c.fd - 1;
    }
    // Runs from the back, so that erasing an entry does not move those still to be visited.
    for (size_t k = clients.size(); k-- > 0;) {
      if (clients[k].fd < 0) {
        (void)close(-clients[k].fd - 1);
        clients.erase(clients.begin() + static_cast<long>(k));
      }
    }
  }
  // Removes the published names on a normal end, after "quit" or a signal, so that no link points
  // to a terminal that is gone.
  for (int l = 0; l < kLines; ++l) {
    (void)unlink((M.dir + "/" + kLinkName[l]).c_str());
  }
  (void)unlink(M.control_path.c_str());
  if (M.log != nullptr)
    (void)fclose(M.log);
  return 0;
}
