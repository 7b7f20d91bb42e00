// Shared set-up of the fuzz targets: a quiet, harmless place for the station's
// log, and a terminated copy of the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

// Called once from LLVMFuzzerInitialize. Standard output goes to /dev/null
// (libFuzzer reports on standard error), and the working directory becomes a
// fresh folder that is removed at once, so every log file open fails and the
// log only reaches the discarded console: a long run fills no disk.
void fuzz_quiet_station();

// The fuzzer's bytes as a terminated text (a zero byte inside ends it early,
// as it would for every C string reader of the station).
std::string fuzz_text(const uint8_t *data, size_t size);

// A cloud message from the fuzzer's bytes: the terminated text, cut to the
// 1023 bytes a message block holds.
std::string fuzz_message(const uint8_t *data, size_t size);

// True when the message's type, as the dispatcher reads it, is one of
// `types`.
bool fuzz_message_type_in(const char *payload, std::initializer_list<const char *> types);

// The dispatcher's surroundings for the message targets: the line to the
// module is a pipe whose writes block like a serial line's (the pipe never
// fills: at most two head frames and a payload frame per message, drained
// after each), the station is "SN0001" of product "10045" and the
// dispatcher does not pause.
// Returns the module's end of the line, non-blocking, for the target to
// drain.
int fuzz_dispatch_line();
