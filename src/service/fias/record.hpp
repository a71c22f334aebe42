// FIAS records and the framing that carries them over TCP.
//
// A record is STX, a two-letter record id, '|', then fields (a two-character
// field id, its value, '|'), then ETX. Everything here is pure: the splitter
// takes whatever bytes a read returned and hands back whole records, keeping a
// partial one for the next read.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelbra::fias {

inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
// Bytes between STX and ETX. The longest record we meet (a KR with a guest
// name and several rooms) is a few hundred bytes.
inline constexpr std::size_t kMaxRecordBytes = 2048;

struct Field {
  std::string id;     // two characters: "RN", "G#"
  std::string value;  // UTF-8 (the wire carries Latin-1, see decode_value)
  friend bool operator==(const Field&, const Field&) = default;
};

struct Record {
  std::string type;  // "KR", "LS", ...
  std::vector<Field> fields;

  Record() = default;
  explicit Record(std::string_view record_type) : type(record_type) {}

  // The value of a field, nothing when the record has none.
  std::optional<std::string_view> get(std::string_view id) const;
  Record& add(std::string_view id, std::string_view value);

  friend bool operator==(const Record&, const Record&) = default;
};

// STX ... ETX, values written back as Latin-1 (a character outside it as '?').
std::string encode(const Record& record);
// For logs: the record with '|' between fields, no STX/ETX.
std::string show(const Record& record);
// The same for the log: the guest's name (GN) is personal data and left out.
std::string show_for_log(const Record& record);

// The bytes between STX and ETX. Refused, with the reason, when the record id
// or a field id is not two of A-Z, 0-9, '#', a field is shorter than its id,
// a field is given twice, or a control byte appears. Bytes 0x80-0xFF in values
// are read as Latin-1, the character set PMSs send guest names in.
std::expected<Record, std::string> parse_record(std::string_view body);

// Splits a byte stream into records.
class Splitter {
 public:
  struct Result {
    std::vector<Record> records;
    std::vector<std::string> discarded;  // one sentence per discarded run of bytes, for the log
  };

  // Appends to out; a record still open at the end is kept for the next call.
  void feed(std::string_view bytes, Result& out);
  // What is held of an unfinished record (a link that drops discards it).
  std::size_t pending() const { return body_.size(); }
  void reset();

 private:
  void flush_garbage(Result& out);

  enum class State { Outside, Inside, Oversized };
  State state_ = State::Outside;
  std::string body_;
  std::size_t garbage_ = 0;
};

}  // namespace kelbra::fias
