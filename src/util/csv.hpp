// CSV as a spreadsheet reads it: the journal's exports from the tool and from
// the web desk follow the same rules (src/service/web/assets/csv.js), checked
// against one table of cases (tests/util/csv_cells.json).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelbra::util {

// A cell never read as a formula: text starting with = + - @, a tab or a CR
// gets a leading apostrophe; text with a quote, comma, CR or LF is quoted,
// its quotes doubled.
std::string csv_cell(std::string_view value);

// The cells joined by commas, ended by CR LF.
std::string csv_line(std::initializer_list<std::string_view> cells);

}  // namespace kelbra::util
