// Reading the settings file: opening it safely and taking it line by line.
// The keys and values are base/settings.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/raii.h"
#include "base/settings.h"

// Opens the settings file at path for reading: a regular file of at most
// max_bytes, its facts (found, path, mode, owner) kept in *info. Returns 1
// with *out set, 0 when the default file (not named) is absent, -1 with err
// written.
int settings_file_open(const char *path, bool named, long max_bytes, settings_file_info *info,
                       file_guard *out, char *err, size_t errlen);

// Reads line number lineno (counting from 1) into line (size bytes),
// terminated. Byte by byte, so that a NUL or another control byte is seen
// rather than silently ending the text. Returns 1 with a line (*last: the
// file ends after it), 0 at the end of the file, -1 with err written.
int settings_file_read_line(FILE *f, const char *path, int lineno, char *line, size_t size,
                            bool *last, char *err, size_t errlen);
