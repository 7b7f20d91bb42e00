// The station's one way to run another program: curl, unzip and the fixed
// board pipelines.
//
// A child runs without a shell unless the caller asks for one to run a
// fixed command text (never text from outside). In the child: standard
// input is /dev/null or a socket carrying the caller's bytes, every
// descriptor past 2 is closed, the signal mask is empty and SIGPIPE/SIGXFSZ
// have their default actions (SIGXFSZ ignored under a file-size limit), so
// nothing of the station leaks into it.
// Standard output goes to the station's own unless the caller reads it.
//
// Any thread; the caller waits for the child to end. Nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>

// What the caller gives the child and takes from it. Zero-initialise, then
// set what is needed.
struct child_io {
  // Bytes written to the child's standard input, which is then closed;
  // null: standard input is /dev/null.
  const char *input = nullptr;
  size_t input_len = 0;
  // Receives the first line of standard output as fgets would give it
  // (at most output_size - 1 bytes, with its '\n' when it fits, terminated;
  // the caller clears it); the rest of the output is read and dropped, so
  // the child never blocks on a full pipe. Null: output is not captured.
  char *output = nullptr;
  size_t output_size = 0;
  // With output: also receives the text after the last line end of the
  // output (at most its last tail_size - 1 bytes, terminated; empty when
  // the output ends with a line end). Null: not kept.
  char *tail = nullptr;
  size_t tail_size = 0;
  // > 0: no file the child writes may grow past this many bytes
  // (RLIMIT_FSIZE; SIGXFSZ is then ignored, so a write past it fails with
  // EFBIG and curl and unzip give up with their own write error).
  int64_t file_size_limit = 0;
  // true: the child starts a session of its own (setsid), so it has no
  // controlling terminal and nothing it runs can wait on a console; being
  // outside the caller's process group, it is killed when the calling
  // thread ends (PR_SET_PDEATHSIG).
  bool own_session = false;
};

// Runs argv[0], looked up in PATH, with argv (null-terminated). `io` may
// be null. Returns the child's exit status, or -2 when it could not be
// started or was ended by a signal.
int child_run(const char *const *argv, const child_io *io);

// Runs the fixed command text `command` with /bin/sh -c, as child_run.
int child_run_shell(const char *command, const child_io *io);
