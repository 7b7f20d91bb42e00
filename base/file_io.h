// Whole-file reading and writing: never through a symbolic link, and
// replacement that leaves either the old or the new content in place.
#pragma once

#include <sys/stat.h>

// Opens path with the stdio mode ("wb", "a"; "+" allowed), writes len bytes,
// closes. Never through a symbolic link: a link at path is refused and
// logged ("file <path> cannot be written: a symbolic link, not followed").
// Returns 0, or -1 when the file cannot be opened or the mode is not a
// writing one; short writes unreported.
int buffer_to_file(const char *path, const char *data, unsigned len, const char *mode);

// Replaces path atomically with len bytes of data and permissions `perm`:
// an exclusive temporary file in the same folder (never opened through a
// link; a refusal is logged) is written whole, flushed to storage, renamed
// over path (a link at path is replaced, not followed), and the folder is
// flushed. Returns 0, or -1
// when any step failed (the old content then stays in place).
int file_replace_atomic(const char *path, const char *data, unsigned len, mode_t perm);

// Removes leftover temporary files of file_replace_atomic in folder `dir`.
void file_replace_cleanup(const char *dir);

// Reads the whole file into a new buffer (caller frees with free()), one byte
// longer than the size found by seeking to the end, terminated after the
// bytes actually read. Stores the size in *len. Returns null and leaves *len
// unchanged when the file cannot be opened or the buffer not allocated.
char *file_to_buffer(const char *path, int *len);
