// Text forms of the JSON field readers. See json_text.h.
#include "tests/support/json_text.h"

#include "base/json_utils.h"
#include "base/raii.h"

// The text forms: one parse, one doc-form read, the tree released.

int get_size_from_json_string_array_by_key(const char *text, const char *key, int32_t *size) {
  // No check follows the parse: a null or unparsable text is carried in doc, and the doc reader
  // turns it into -1 or -2.
  json_doc doc = json_doc_parse(text);
  json_guard tree(doc.tree);
  return get_size_from_json_doc_array_by_key(&doc, key, size);
}

int get_int_from_json_string_by_key(const char *text, const char *key, int32_t *value) {
  json_doc doc = json_doc_parse(text);
  // The guard frees the tree at scope exit, after the return expression has run, so the reader
  // still sees a live tree.
  json_guard tree(doc.tree);
  return get_int_from_json_doc_by_key(&doc, key, value);
}

int get_string_from_json_string_array_by_key(const char *text, const char *key, char *out,
                                             int out_size, int index) {
  json_doc doc = json_doc_parse(text);
  json_guard tree(doc.tree);
  // The string lands in the caller's buffer, so it outlives the tree released on return.
  return get_string_from_json_doc_array_by_key(&doc, key, out, out_size, index);
}

int get_string_from_json_string_by_key_unescape(const char *text, const char *key, char *out,
                                                int out_size) {
  json_doc doc = json_doc_parse(text);
  json_guard tree(doc.tree);
  return get_string_from_json_doc_by_key_unescape(&doc, key, out, out_size);
}
