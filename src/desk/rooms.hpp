// The hotel's rooms: room number -> lock number, with optional building and
// floor labels. Kept in the journal database; imported from CSV.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desk/error.hpp"
#include "kelbra/kelbra.hpp"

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

// CSV with a header line naming its columns: room and lock (required), building
// and floor (optional), in any order. Blank lines are skipped; a field may be
// quoted. One bad line refuses the whole file, naming the file, the line and
// the column: an unknown column, a duplicate room or lock number, a lock
// number the card cannot store.
DeskResult<std::vector<Room>> parse_rooms_csv(std::string_view text, std::string_view file_name);

}  // namespace kelbra::desk
