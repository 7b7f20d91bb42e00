// Console command interpreter.
//
// The main thread reads operator lines from standard input and hands each to
// execute_command together with the console command table. The table is a
// constant array this module owns (command.cpp): a new console command is a
// handler and one entry there. Only the main thread runs the console.
#pragma once

// One console command: its name (compared exactly, case-sensitive) and its
// handler, called with the word count and the words (the first is the name).
// The handler's result is not used.
struct command_entry {
  const char *name;
  int (*handler)(int argc, char **argv);
};

// The console command table: its first entry and its length.
const command_entry *console_commands();
int console_command_count();

// The most words one line may hold.
constexpr int kMaxCommandWords = 128;

// Splits `line` in place into words separated by blanks, carriage returns
// and line feeds, and runs the first entry of `table` whose name equals the
// first word. Returns 0 when the text is empty (nothing logged) or a command
// was run; -1 when the line holds no word ("No orders\n" logged) or no entry
// matches (nothing logged); -2 when the line holds more than 128 words
// ("Too many argument\n" logged). Main thread only.
int execute_command(char *line, const command_entry *table, int count);

// "RON": does nothing; returns 0.
int console_run(int argc, char **argv);
// "help": writes the help text and a newline to standard output only (not to
// the daily log file) and flushes it; returns 0.
int console_help(int argc, char **argv);

// The help text, without the newline console_help adds.
extern const char kHelpText[];
