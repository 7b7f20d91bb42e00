// Console command interpreter. See command.h.
//
// Runs on the main thread only (the console loop of main).
#include "app/command.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "base/log.h"

// Turns one operator line into a handler call: execute_command cuts the line into words and looks
// the first one up in a table its caller passes in, such as the one console_commands and
// console_command_count expose.
const char kHelpText[] =
    "************************************************************\r\n"
    "all commands are case insensitive\r\n"
    "help                            print this message\r\n"
    "SND [01-60]                     set sound S01-S60\r\n"
    "************************************************************\r";

int console_run(int, char **) {
  return 0;
}

// The help text ends in a bare carriage return, so the newline written here completes its last
// line ending.
int console_help(int, char **) {
  (void)fputs(kHelpText, stdout);
  (void)fputc('\n', stdout);
  (void)fflush(stdout);
  return 0;
}

namespace {

// The console command table, in the order lines are matched against it.
constexpr std::array<command_entry, 2> kConsoleCommands = {{
    {"RON", console_run},
    {"help", console_help},
}};

}  // namespace

const command_entry *console_commands() {
  return kConsoleCommands.data();
}

int console_command_count() {
  return static_cast<int>(kConsoleCommands.size());
}

int execute_command(char *line, const command_entry *table, int count) {
  if (line == nullptr || line[0] == '\0')
    return 0;
  char *words[kMaxCommandWords];
  int argc = 0;
  char *save = nullptr;
  // The words point into `line`, which strtok_r overwrites, so it must be writable; "help \r\n"
  // yields one word.
  for (char *w = strtok_r(line, " \r\n", &save); w != nullptr;
       w = strtok_r(nullptr, " \r\n", &save)) {
    // Tested before storing: word 128 fills index 127, and a 129th returns before any handler
    // runs.
    if (argc == kMaxCommandWords) {
      station_log("Too many argument\n");
      return -2;
    }
    words[argc++] = w;
  }
  // Reached by a line of separators only, such as "\r\n".
  if (argc == 0) {
    station_log("No orders\n");
    return -1;
  }
  for (int i = 0; table != nullptr && i < count; ++i) {
    if (table[i].name != nullptr && strcmp(table[i].name, words[0]) == 0) {
      (void)table[i].handler(argc, words);
      return 0;
    }
  }
  return -1;
}
