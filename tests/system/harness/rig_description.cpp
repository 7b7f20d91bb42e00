// The rig description for the C++ rigs. See rig_description.h.
#include "system/harness/rig_description.h"

#include <fstream>
#include <sstream>

namespace ts_test {

namespace {

// Parses a text file of "KIND KEY VALUE" rows and turns it into station settings, broker
// configuration lines or the value of one "line" row. The two builders load all rows, keep the
// kinds they need, fill the {NAME} places of each value and drop values that come out blank.
// Failures return false with the reason in *why. Output may be partly filled by then, so callers
// should use it only after a true result.
std::string trimmed(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos)
    return "";
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

bool rig_rows(std::vector<rig_row> *rows, std::string *why, const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read the rig description " + path;
    return false;
  }
  rows->clear();
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are counted too, so the number in an error message matches the file.
    ++number;
    line = trimmed(line);
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    rig_row r;
    words >> r.kind >> r.key;
    std::getline(words, r.value);
    r.value = trimmed(r.value);
    if ((r.kind != "station" && r.kind != "line" && r.kind != "broker") || r.key.empty() ||
        r.value.empty()) {
      *why = path + ":" + std::to_string(number) + ": not a row \"KIND KEY VALUE\": " + line;
      return false;
    }
    rows->push_back(r);
  }
  return true;
}

// Works in one pass from left to right: with lines set to /t, "{lines}/a" becomes "/t/a". Inserted
// values are not scanned again, so braces inside them stay as they are.
bool rig_fill(const std::string &text, const rig_values &values, std::string *out,
              std::string *why) {
  out->clear();
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('{', at);
    if (open == std::string::npos) {
      out->append(text, at, std::string::npos);
      break;
    }
    const size_t close = text.find('}', open);
    if (close == std::string::npos) {
      *why = "an unclosed {NAME} in \"" + text + "\"";
      return false;
    }
    const std::string name = text.substr(open + 1, close - open - 1);
    const auto it = values.find(name);
    if (it == values.end()) {
      *why = "the rig gives no value for {" + name + "}";
      return false;
    }
    out->append(text, at, open - at);
    out->append(it->second);
    at = close + 1;
  }
  return true;
}

// A later row replaces an earlier one with the same key, unless its filled value is blank; then
// the earlier one stays.
bool rig_station_settings(const rig_values &values, std::map<std::string, std::string> *out,
                          std::string *why, const std::string &path) {
  std::vector<rig_row> rows;
  if (!rig_rows(&rows, why, path))
    return false;
  out->clear();
  for (const auto &r : rows) {
    if (r.kind == "broker")
      continue;
    std::string value;
    if (!rig_fill(r.kind == "line" ? "{lines}/" + r.value : r.value, values, &value, why))
      return false;
    if (!trimmed(value).empty())
      (*out)[r.key] = value;
  }
  return true;
}

// Keeps file order and repeated keys, which the map used for station settings would not.
bool rig_broker_lines(const rig_values &values, std::string *out, std::string *why,
                      const std::string &path) {
  std::vector<rig_row> rows;
  if (!rig_rows(&rows, why, path))
    return false;
  out->clear();
  for (const auto &r : rows) {
    if (r.kind != "broker")
      continue;
    std::string value;
    if (!rig_fill(r.value, values, &value, why))
      return false;
    if (!trimmed(value).empty())
      *out += r.key + " " + value + "\n";
  }
  return true;
}

std::string rig_settings_text(const std::map<std::string, std::string> &settings) {
  std::string text;
  for (const auto &[k, v] : settings)
    text += k + " = " + v + "\n";
  return text;
}

// Returns the first match as written in the file, without the {lines} prefix and with no places
// filled. An unreadable description and an unknown key both give an empty string.
std::string rig_line_device(const std::string &key) {
  std::vector<rig_row> rows;
  std::string why;
  if (!rig_rows(&rows, &why))
    return "";
  for (const auto &r : rows) {
    if (r.kind == "line" && r.key == key)
      return r.value;
  }
  return "";
}

}  // namespace ts_test
