// The hotel's rooms: room number -> lock number, with optional building and
// floor labels. Kept in the journal database; imported from CSV.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/error.hpp"
#include "kelbra/kelbra.hpp"
#include "util/utf8.hpp"

namespace kelbra::desk {

struct Room {
  std::string number;  // as the hotel writes it: "0305", "A-12"
  LockNumber lock;
  std::string building;  // labels for people; may be empty
  std::string floor;
  friend bool operator==(const Room&, const Room&) = default;
};

// A room number: 1 to 16 letters, digits, '-', '.' or '_'. Refused with the reason.
DeskResult<std::string> room_number(std::string_view text);

// How a spreadsheet saved the file.
struct CsvFormat {
  util::TextEncoding encoding = util::TextEncoding::Utf8;  // a UTF-8 byte-order mark overrides it
  std::optional<char> separator;                           // ',' or ';'; when not given, whichever the header line uses
};

// CSV with a header line naming its columns: room and lock (required), building
// and floor (optional), in any order. Blank lines are skipped; a field may be
// quoted. One bad line refuses the whole file, naming the file, the line and
// the column: text that is not in the encoding (UTF-8 unless told), an unknown
// column, a duplicate room or lock number, a lock number the card cannot store.
DeskResult<std::vector<Room>> parse_rooms_csv(std::string_view text, std::string_view file_name,
                                              const CsvFormat& format = {});

}  // namespace kelbra::desk
