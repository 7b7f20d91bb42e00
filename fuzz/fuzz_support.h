// Shared set-up of the fuzz targets: a quiet, harmless place for the station's
// log, and a terminated copy of the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Called once from LLVMFuzzerInitialize. Standard output goes to /dev/null
// (libFuzzer reports on standard error), and the working directory becomes a
// fresh folder that is removed at once, so every log file open fails and the
// log only reaches the discarded console: a long run fills no disk.
void fuzz_quiet_station();

// The fuzzer's bytes as a terminated text (a zero byte inside ends it early,
// as it would for every C string reader of the station).
std::string fuzz_text(const uint8_t *data, size_t size);
