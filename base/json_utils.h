// JSON field access: one member out of a JSON object, through json-c.
//
// Each reader comes in an object form (an already parsed json-c object) and
// a doc form (reads from a text parsed once with json_doc_parse). The text
// forms the tests and fuzz targets read with (parse, read, release) live in
// tests/support/json_text.h.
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
int get_size_from_json_array_by_key(json_object *obj, const char *key, int32_t *size);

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
int get_string_from_json_array_by_key(json_object *obj, const char *key, char *out, int out_size,
                                      int index);

// A JSON text parsed once, for reading several fields from it. A doc form
// gives for the doc's text exactly what the text form gives for it: -1 and
// "param: NULL" when the text was null, -2 and "json_tokener_parse" when it
// did not parse (logged on every read, as the text form logs on every
// call), otherwise the object form's result on the tree.
struct json_doc {
  json_object *tree;  // what the text parsed to; null when rc is not 0
  int rc;             // 0 parsed, -1 text null, -2 not JSON
};

// Parses text with json_tokener_parse, as a text form does, and logs
// nothing. The caller owns doc.tree (release it with json_object_put, e.g.
// through json_guard). Any thread.
json_doc json_doc_parse(const char *text);

// Parses text as exactly one JSON object, white space (blank, tab, CR, LF)
// around it allowed and nothing else: json-c's tokenizer alone would accept
// trailing text. Returns the tree (the caller releases it) or null, and logs
// nothing. Any thread.
json_object *json_parse_object_strict(const char *text);

// A doc over a tree the caller already holds and keeps owning: the tree a
// text parsed to, or a member of one whose serialisation is the text (a
// json-c tree and the parse of its own serialisation read alike). A null
// tree gives a doc of a text that did not parse.
json_doc json_doc_of_tree(json_object *tree);

// Doc forms, same arguments after the doc as the text forms.
int get_size_from_json_doc_array_by_key(const json_doc *doc, const char *key, int32_t *size);
int get_int_from_json_doc_by_key(const json_doc *doc, const char *key, int32_t *value);
int get_string_from_json_doc_array_by_key(const json_doc *doc, const char *key, char *out,
                                          int out_size, int index);
int get_string_from_json_doc_by_key_unescape(const json_doc *doc, const char *key, char *out,
                                             int out_size);
