// Text forms of the JSON field readers of base/json_utils.h, for tests and
// fuzz targets: each parses the text, reads through the doc form and
// releases the tree. The station itself parses a text once and reads the
// doc forms.
#pragma once

#include <cstdint>

// Text forms: -1 (log "param: NULL") when text is null, -2 (log
// "json_tokener_parse") when it does not parse, otherwise the object form's
// result. The text is parsed again on every call; a caller that reads
// several fields of one text uses the doc forms instead.
int get_size_from_json_string_array_by_key(const char *text, const char *key, int32_t *size);
int get_int_from_json_string_by_key(const char *text, const char *key, int32_t *value);
int get_string_from_json_string_array_by_key(const char *text, const char *key, char *out,
                                             int out_size, int index);
int get_string_from_json_string_by_key_unescape(const char *text, const char *key, char *out,
                                                int out_size);
