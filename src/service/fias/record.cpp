// FIAS records: their text, their fields and their framing.
#include "record.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace kelbra::fias {
namespace {

bool is_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#'; }
bool is_id(std::string_view s) { return s.size() == 2 && is_id_char(s[0]) && is_id_char(s[1]); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Latin-1 byte to UTF-8.
void append_latin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // The top two bits go into the first byte and the low six into the second: 0xE9 becomes 0xC3
    // 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-8 back to Latin-1; what Latin-1 lacks, and broken sequences, become '?'.
std::string to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // An STX or ETX inside a value would break the framing, so control bytes become '?' as well.
      out += is_control(c) ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence, so a character Latin-1 lacks yields one '?'
    // and not one per byte, as with the three bytes of the euro sign. Lead bytes 0xC2 and 0xC3
    // cover U+0080 to U+00FF: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += std::min(length, text.size() - i);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> Record::get(std::string_view id) const {
  for (const auto& f : fields)
    if (f.id == id) return f.value;
  return std::nullopt;
}

Record& Record::add(std::string_view id, std::string_view value) {
  fields.push_back({std::string(id), std::string(value)});
  return *this;
}

std::string encode(const Record& record) {
  std::string out;
  out += kStx;
  out += record.type;
  out += '|';
  for (const auto& f : record.fields) {
    out += f.id;
    // A '|' inside a value would split the field on the PMS's side.
    std::string value = to_latin1(f.value);
    std::replace(value.begin(), value.end(), '|', '/');
    out += value;
    out += '|';
  }
  out += kEtx;
  return out;
}

namespace {
std::string shown(const Record& record, std::string_view left_out) {
  std::string out = record.type + "|";
  for (const auto& f : record.fields)
    if (f.id != left_out) out += f.id + f.value + "|";
  return out;
}
}  // namespace

std::string show(const Record& record) { return shown(record, {}); }
std::string show_for_log(const Record& record) { return shown(record, "GN"); }

std::expected<Record, std::string> parse_record(std::string_view body) {
  const auto bad = [](std::string why) { return std::unexpected(std::move(why)); };
  // The whole body is checked first, so the messages below that quote part of it contain no
  // control bytes.
  for (const char c : body)
    if (is_control(static_cast<unsigned char>(c))) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      return bad(std::string("control byte ") + hex + " in the record");
    }
  if (body.size() < 2 || !is_id(body.substr(0, 2))) return bad("no two-letter record id");
  Record record(body.substr(0, 2));
  std::string_view rest = body.substr(2);
  // "LA" and "LA|" both say: a record with no fields.
  if (!rest.empty()) {
    if (rest.front() != '|') return bad("'" + std::string(rest.substr(0, 1)) + "' after the record id, not '|'");
    rest.remove_prefix(1);
  }
  // Takes one field per round: "RN101|KC7" gives RN = 101, then KC = 7 with bar at the end of
  // rest. Two bars in a row make an empty field, which is refused.
  while (!rest.empty()) {
    // The last field's '|' is sometimes left out before ETX; take the field as ended.
    const std::size_t bar = std::min(rest.find('|'), rest.size());
    const std::string_view field = rest.substr(0, bar);
    rest.remove_prefix(std::min(bar + 1, rest.size()));
    if (field.size() < 2 || !is_id(field.substr(0, 2)))
      return bad("malformed field '" + std::string(field) + "' in " + record.type);
    const std::string_view id = field.substr(0, 2);
    if (record.get(id)) return bad("field " + std::string(id) + " given twice in " + record.type);
    std::string value;
    for (const char c : field.substr(2)) append_latin1(value, static_cast<unsigned char>(c));
    record.add(id, value);
  }
  return record;
}

void Splitter::flush_garbage(Result& out) {
  if (garbage_ == 0) return;
  out.discarded.push_back("discarded " + std::to_string(garbage_) + (garbage_ == 1 ? " byte" : " bytes") +
                          " outside a record");
  garbage_ = 0;
}

void Splitter::feed(std::string_view bytes, Result& out) {
  for (const char c : bytes) {
    if (c == kStx) {
      flush_garbage(out);
      if (state_ == State::Inside)
        out.discarded.push_back("discarded a record without its ETX (" + std::to_string(body_.size()) + " bytes)");
      body_.clear();
      state_ = State::Inside;
      continue;
    }
    switch (state_) {
      case State::Outside: ++garbage_; break;
      case State::Oversized:
        if (c == kEtx) state_ = State::Outside;
        break;
      case State::Inside:
        if (c == kEtx) {
          auto record = parse_record(body_);
          if (record)
            out.records.push_back(std::move(*record));
          else
            out.discarded.push_back("discarded a record: " + record.error());
          body_.clear();
          state_ = State::Outside;
        } else if (body_.size() == kMaxRecordBytes) {
          out.discarded.push_back("discarded a record longer than " + std::to_string(kMaxRecordBytes) + " bytes");
          body_.clear();
          state_ = State::Oversized;
        } else {
          body_ += c;
        }
        break;
    }
  }
  // Garbage is reported per read, so a stream of it is still seen in the log.
  flush_garbage(out);
}

void Splitter::reset() {
  state_ = State::Outside;
  body_.clear();
  garbage_ = 0;
}

}  // namespace kelbra::fias
