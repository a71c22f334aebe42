#include "desk/rooms.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>

#include "util/hex.hpp"

namespace kelbra::desk {

namespace {

// In bytes. The limit is also spelled out in room_number's message, so change both together.
constexpr std::size_t kMaxRoomNumber = 16;
constexpr std::size_t kMaxLabel = 64;

// One CSV line split into fields; quotes may hold separators and doubled quotes.
std::optional<std::vector<std::string>> split(std::string_view line, char separator) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == separator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  for (auto& f : fields) {
    const auto first = f.find_first_not_of(" \t");
    const auto last = f.find_last_not_of(" \t");
    f = first == std::string::npos ? "" : f.substr(first, last - first + 1);
  }
  return fields;
}

// The separator the header line uses: ';' where it has more of them than
// commas (a spreadsheet set to a language whose decimal mark is the comma).
char separator_of(std::string_view header) {
  std::size_t commas = 0, semicolons = 0;
  bool quoted = false;
  for (const char c : header) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    commas += c == ',';
    semicolons += c == ';';
  }
  return semicolons > commas ? ';' : ',';
}

std::string hex_byte(unsigned char b) { return "0x" + hex::text(std::span(&b, 1)); }

// Bytes from 0x80 up pass, so UTF-8 labels are accepted. Taking unsigned char keeps those bytes
// from comparing as negative numbers.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
}

}  // namespace

DeskResult<std::string> room_number(std::string_view text) {
  const bool ok =
      !text.empty() && text.size() <= kMaxRoomNumber && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
               c == '_';
      });
  if (!ok) return fail(Failure::Refused, "a room number is 1 to 16 letters, digits, '-', '.' or '_'");
  return std::string(text);
}

DeskResult<std::vector<Room>> parse_rooms_csv(std::string_view text, std::string_view file_name,
                                              const CsvFormat& format) {
  static constexpr std::array<std::string_view, 4> kColumns = {"room", "lock", "building", "floor"};
  const auto refuse = [&](std::size_t line, std::string why) {
    return fail(Failure::Refused, std::string(file_name) + ":" + std::to_string(line) + ": " + why +
                                      "; nothing was imported, correct the file and import it again");
  };
  util::TextEncoding encoding = format.encoding;
  if (text.starts_with("\xEF\xBB\xBF")) {  // a spreadsheet's byte-order mark: UTF-8 whatever was said
    text.remove_prefix(3);
    encoding = util::TextEncoding::Utf8;
  }
  char separator = format.separator.value_or(',');

  std::vector<int> column_of;  // field position -> index in kColumns
  std::vector<Room> rooms;
  std::map<std::string, std::size_t> room_lines, lock_lines;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto converted = util::to_utf8(line, encoding);
    if (!converted) {
      const auto bad = static_cast<unsigned char>(line[converted.error()]);
      return refuse(line_no, encoding == util::TextEncoding::Utf8
                                 ? "byte " + hex_byte(bad) + " at column " + std::to_string(converted.error() + 1) +
                                       " is not UTF-8 text; save the file as CSV UTF-8, or give its encoding "
                                       "(--encoding windows-1252 for most Windows spreadsheets)"
                                 : "byte " + hex_byte(bad) + " at column " + std::to_string(converted.error() + 1) +
                                       " is no character of Windows-1252; check the file's encoding");
    }
    line = *converted;
    if (line.find_first_not_of(" \t,;") == std::string_view::npos) continue;
    if (column_of.empty() && !format.separator) separator = separator_of(line);
    const auto fields = split(line, separator);
    if (!fields) return refuse(line_no, "a quoted field is not closed");
    if (!printable(line)) return refuse(line_no, "the line holds a control character");

    if (column_of.empty()) {
      for (const std::string& name : *fields) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto it = std::find(kColumns.begin(), kColumns.end(), lower);
        if (it == kColumns.end())
          return refuse(line_no, "unknown column \"" + name + "\" (the columns are room, lock, building, floor)");
        const int index = static_cast<int>(it - kColumns.begin());
        if (std::find(column_of.begin(), column_of.end(), index) != column_of.end())
          return refuse(line_no, "column \"" + lower + "\" is named twice");
        column_of.push_back(index);
      }
      for (int required : {0, 1})
        if (std::find(column_of.begin(), column_of.end(), required) == column_of.end())
          return refuse(line_no, "the header line has no \"" + std::string(kColumns[required]) + "\" column");
      continue;
    }

    if (fields->size() != column_of.size())
      return refuse(line_no, "it has " + std::to_string(fields->size()) + " fields where the header names " +
                                 std::to_string(column_of.size()));
    std::array<std::string, 4> value;
    for (std::size_t i = 0; i < fields->size(); ++i) value[column_of[i]] = (*fields)[i];
    Room room;
    auto number = room_number(value[0]);
    if (!number) return refuse(line_no, "room \"" + value[0] + "\" refused: " + number.error().message);
    room.number = *number;
    auto lock = LockNumber::parse(value[1]);
    if (!lock)
      return refuse(line_no, "lock \"" + value[1] + "\" of room " + room.number + " refused: " + lock.error().message);
    room.lock = *lock;
    room.building = value[2];
    room.floor = value[3];
    if (room.building.size() > kMaxLabel || room.floor.size() > kMaxLabel)
      return refuse(line_no, "a building or floor label is longer than 64 characters");
    if (const auto [it, fresh] = room_lines.emplace(room.number, line_no); !fresh)
      return refuse(line_no, "room " + room.number + " is already on line " + std::to_string(it->second));
    if (const auto [it, fresh] = lock_lines.emplace(room.lock.text(), line_no); !fresh)
      return refuse(line_no, "lock " + room.lock.text() + " of room " + room.number + " is already on line " +
                                 std::to_string(it->second));
    rooms.push_back(std::move(room));
  }
  if (column_of.empty()) return refuse(line_no, "the file is empty; it needs a header line such as room,lock");
  return rooms;
}

}  // namespace kelbra::desk
