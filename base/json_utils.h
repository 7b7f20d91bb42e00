// JSON field access: one member out of a JSON object, through json-c.
//
// Each reader comes in an object form (an already parsed json-c object) and a
// text form (parses the text, calls the object form, releases the tree).
// String results are the member's json-c serialisation (spaced form) without
// its first and last character: a string loses its quotes, an object or
// array its braces or brackets, a number its first and last digit. Results
// go into the caller's buffer, zero-filled first; a result must fit with its
// terminator. Stateless: any thread may call any of these at any time.
#pragma once

#include <json-c/json.h>

#include <cstdint>

// Object forms. Return 0 on success, -1 on every failure.

// Stores the element count of array member `key` in *size (size may be
// null). -1 when the member is missing or not an array.
int get_size_from_json_arry_by_key(json_object *obj, const char *key, int32_t *size);

// Stores json_object_get_int of member `key` in *value (json-c's conversion:
// clamped to the int32 range, reals cut toward zero, numeric strings parsed,
// booleans 1/0, anything else 0). -1 and the log line "parameter cannot be a
// null pointer" when key or value is null; -1 and "json_object_object_get
// error" when the member is missing.
int get_int_from_json_by_key(json_object *obj, const char *key, int32_t *value);

// Writes the stripped, escape-decoded text of member `key` into out (at most
// out_size - 1 characters). -1 with out untouched when the member is missing
// or JSON null or out is null; -1 with out all zero when the text does not
// decode or does not fit.
int get_string_from_json_by_key_unescape(json_object *obj, const char *key, char *out,
                                         int out_size);

// Writes the stripped text of element `index` (from 0) of array member `key`
// into out, escapes left as serialised (a slash stays "\/"). -1 when the
// member is missing or not an array, the index is out of range, the element
// is null, out is null, or the text does not fit (out then all zero).
int get_string_from_json_arry_by_key(json_object *obj, const char *key, char *out, int out_size,
                                     int index);

// Text forms: -1 (log "param: NULL") when text is null, -2 (log
// "json_tokener_parse") when it does not parse, otherwise the object form's
// result. The text is parsed again on every call.
int get_size_from_json_string_arry_by_key(const char *text, const char *key, int32_t *size);
int get_int_from_json_string_by_key(const char *text, const char *key, int32_t *value);
int get_string_from_json_string_arry_by_key(const char *text, const char *key, char *out,
                                            int out_size, int index);
int get_string_from_json_string_by_key_unescape(const char *text, const char *key, char *out,
                                                int out_size);
