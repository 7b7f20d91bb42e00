// JSON field access helpers over json-c. See json_utils.h. Called by the
// dispatcher thread ("mqtt_recv") and the sign-in ("mqtt" thread, start-up).
#include "base/json_utils.h"

#include <cstring>

#include "base/escape_unescape.h"
#include "base/log.h"
#include "base/raii.h"

// Size of the work buffer into which a member's text is decoded.
static constexpr size_t kUnescapeWorkSize = 3072;

// The member `key` of obj, or null when obj is no object or has no such
// member (a member holding JSON null also gives null).
static json_object *member(json_object *obj, const char *key) {
  if (obj == nullptr || key == nullptr)
    return nullptr;
  // The result is borrowed: no reference is added, so it stays valid only while obj does and must
  // not be released.
  return json_object_object_get(obj, key);
}

// Copies text without its first and last character into out (zero-filled
// first). -1 when that does not fit out_size with a terminator.
static int copy_stripped(const char *text, char *out, int out_size) {
  // Zeroing comes before the length test, so a failed copy leaves an empty string instead of old
  // content. Callers have already checked that out is not null and out_size is positive.
  memset(out, 0, static_cast<size_t>(out_size));
  size_t n = strlen(text);
  // The n < 2 test also keeps n - 2 from wrapping round, as n is unsigned. A one-digit number such
  // as 7 therefore fails. With out_size 4, "abc" in quotes has n 5 and fits (3 < 4), while "abcd"
  // has n 6 and is refused (4 >= 4).
  if (n < 2 || n - 2 >= static_cast<size_t>(out_size))
    return -1;
  // No terminator is written here; it is the zero left by the memset, which the length test
  // guarantees room for.
  memcpy(out, text + 1, n - 2);
  return 0;
}

int get_size_from_json_array_by_key(json_object *obj, const char *key, int32_t *size) {
  json_object *m = member(obj, key);
  if (m == nullptr || !json_object_is_type(m, json_type_array))
    return -1;
  if (size != nullptr)
    *size = static_cast<int32_t>(json_object_array_length(m));
  return 0;
}

int get_int_from_json_by_key(json_object *obj, const char *key, int32_t *value) {
  // Tested before the lookup because member also returns null for a null key, which would then be
  // logged as a missing member. A null obj does take that second path.
  if (key == nullptr || value == nullptr) {
    station_log("parameter cannot be a null pointer\n");
    return -1;
  }
  json_object *m = member(obj, key);
  if (m == nullptr) {
    station_log("json_object_object_get error\n");
    return -1;
  }
  *value = json_object_get_int(m);
  return 0;
}

int get_string_from_json_by_key_unescape(json_object *obj, const char *key, char *out,
                                         int out_size) {
  json_object *m = member(obj, key);
  if (m == nullptr)
    return -1;
  const char *text = json_object_to_json_string(m);
  if (text == nullptr || strncmp(text, "null", 4) == 0)
    return -1;
  if (out == nullptr || out_size <= 0)
    return -1;
  memset(out, 0, static_cast<size_t>(out_size));
  // unescape ends what it wrote with a zero byte; nothing of work is read
  // past it, so it is not cleared first.
  char work[kUnescapeWorkSize];
  if (unescape(text, work, sizeof work) == nullptr)
    return -1;
  return copy_stripped(work, out, out_size);
}

int get_string_from_json_array_by_key(json_object *obj, const char *key, char *out, int out_size,
                                      int index) {
  int32_t length = 0;
  if (get_size_from_json_array_by_key(obj, key, &length) != 0)
    return -1;
  if (index < 0 || index > length - 1)
    return -1;
  json_object *element = json_object_array_get_idx(member(obj, key), static_cast<size_t>(index));
  if (element == nullptr)
    return -1;
  const char *text = json_object_to_json_string(element);
  if (text == nullptr || strncmp(text, "null", 4) == 0)
    return -1;
  if (out == nullptr || out_size <= 0)
    return -1;
  return copy_stripped(text, out, out_size);
}

json_doc json_doc_parse(const char *text) {
  if (text == nullptr)
    return json_doc{nullptr, -1};
  json_object *tree = json_tokener_parse(text);
  // The JSON text null also parses to a null pointer, so it gets -2 just like malformed text.
  return json_doc{tree, tree != nullptr ? 0 : -2};
}

json_doc json_doc_of_tree(json_object *tree) {
  // No reference is taken, so the doc must not be used after the caller releases the tree.
  return json_doc{tree, tree != nullptr ? 0 : -2};
}

// The tree of doc for a doc form, or null after logging what the text form
// logs for its text; *rc then holds the text form's result.
static json_object *doc_tree(const json_doc *doc, int *rc) {
  // This test has to come first: a doc made from null text has a null tree as well, and would
  // otherwise be reported as a parse failure with -2.
  if (doc == nullptr || doc->rc == -1) {
    station_log("param: NULL\n");
    *rc = -1;
    return nullptr;
  }
  if (doc->tree == nullptr || doc->rc != 0) {
    station_log("json_tokener_parse\n");
    *rc = -2;
    return nullptr;
  }
  return doc->tree;
}

int get_size_from_json_doc_array_by_key(const json_doc *doc, const char *key, int32_t *size) {
  int rc = 0;
  json_object *tree = doc_tree(doc, &rc);
  if (tree == nullptr)
    return rc;
  return get_size_from_json_array_by_key(tree, key, size);
}

int get_int_from_json_doc_by_key(const json_doc *doc, const char *key, int32_t *value) {
  int rc = 0;
  json_object *tree = doc_tree(doc, &rc);
  if (tree == nullptr)
    return rc;
  return get_int_from_json_by_key(tree, key, value);
}

int get_string_from_json_doc_array_by_key(const json_doc *doc, const char *key, char *out,
                                          int out_size, int index) {
  int rc = 0;
  json_object *tree = doc_tree(doc, &rc);
  if (tree == nullptr)
    return rc;
  return get_string_from_json_array_by_key(tree, key, out, out_size, index);
}

int get_string_from_json_doc_by_key_unescape(const json_doc *doc, const char *key, char *out,
                                             int out_size) {
  int rc = 0;
  json_object *tree = doc_tree(doc, &rc);
  if (tree == nullptr)
    return rc;
  return get_string_from_json_by_key_unescape(tree, key, out, out_size);
}

json_object *json_parse_object_strict(const char *text) {
  if (text == nullptr)
    return nullptr;
  tokener_guard tok(json_tokener_new());
  if (tok == nullptr)
    return nullptr;
  size_t len = strlen(text);
  json_guard obj(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
  if (obj == nullptr || json_tokener_get_error(tok.get()) != json_tokener_success ||
      !json_object_is_type(obj.get(), json_type_object))
    return nullptr;
  for (size_t i = json_tokener_get_parse_end(tok.get()); i < len; ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return nullptr;
  }
  return obj.release();
}
