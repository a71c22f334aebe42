// CSV cells and lines written so that a spreadsheet reads them as text.
#include "util/csv.hpp"

namespace kelbra::util {

std::string csv_cell(std::string_view value) {
  std::string s;
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) s += '\'';
  s += value;
  if (s.find_first_of("\",\r\n") == std::string::npos) return s;
  std::string quoted = "\"";
  for (const char c : s) quoted += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
  return quoted + '"';
}

std::string csv_line(std::initializer_list<std::string_view> cells) {
  std::string line;
  bool first = true;
  for (const std::string_view c : cells) {
    if (!first) line += ',';
    first = false;
    line += csv_cell(c);
  }
  return line + "\r\n";
}

}  // namespace kelbra::util
