/*
 * Turns the state of one encoder into JSON text and back. Writing builds one JSON object, with
 * byte arrays as hex strings. Reading starts from a fresh state of the expected kind and
 * overwrites it field by field, and each helper throws as soon as a value does not fit.
 * from_state_text catches those exceptions and returns a single fault, so a caller gets a complete
 * state or none. A field added to one direction has to be added to the other under the same key.
 */
#include "encoder_state.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "hex.hpp"

namespace kelbra::emulator {

using nlohmann::json;

namespace {

// E2 memory is kept as rows of 16 bytes so that an address is easy to find.
constexpr std::size_t kE2RowBytes = 16;

// Thrown by the reading helpers and caught in from_state_text. The key it carries is dropped
// there.
struct BadState : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing key or a value that is not a string throws from the JSON library, while bad hex or a
// wrong length throws BadState. A 4-byte field therefore needs exactly 8 hex digits.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_field(const json& object, const char* key) {
  const auto bytes = from_hex_exactly<N>(object.at(key).get<std::string>());
  if (!bytes) throw BadState(key);
  return *bytes;
}

// An integer in 0 to max; a float (1e300) or a string is no such integer.
template <typename Int>
Int int_field(const json& object, const char* key, Int max) {
  const json& field = object.at(key);
  if (!field.is_number_integer()) throw BadState(key);
  if (field.is_number_unsigned()) {
    const auto value = field.get<std::uint64_t>();
    // Compared at 64 bits before the cast: with a max of 0xFF, 256 is refused, where a cast first
    // would have turned it into 0.
    if (value > static_cast<std::uint64_t>(max)) throw BadState(key);
    return static_cast<Int>(value);
  }
  const auto value = field.get<std::int64_t>();
  // Negative numbers arrive on this signed path, so -1 is refused here.
  if (value < 0 || value > static_cast<std::int64_t>(max)) throw BadState(key);
  return static_cast<Int>(value);
}

json card_json(const Card& card) {
  return {{"image", to_hex(card.image)},
          {"serial", to_hex(card.serial)},
          {"initialised", card.initialised},
          {"init_data", to_hex(card.init_data)}};
}

Card card_of(const json& j) {
  Card card;
  card.image = bytes_field<kImageBytes>(j, "image");
  card.serial = bytes_field<kSerialBytes>(j, "serial");
  card.initialised = j.at("initialised").get<bool>();
  // This payload has no fixed length, so only its hex form is checked.
  const auto init_data = from_hex(j.at("init_data").get<std::string>());
  if (!init_data) throw BadState("init_data");
  card.init_data = *init_data;
  return card;
}

// Gives 256 / 16 = 16 rows. Address 0x35 is byte 5 of row 3.
json e2_json(std::span<const std::uint8_t, kE2Bytes> e2) {
  json rows = json::array();
  for (std::size_t at = 0; at < kE2Bytes; at += kE2RowBytes) rows.push_back(to_hex(e2.subspan(at, kE2RowBytes)));
  return rows;
}

std::array<std::uint8_t, kE2Bytes> e2_of(const json& rows) {
  // The exact row count keeps the copy below inside the array: the last row, 15, fills bytes 240
  // to 255.
  if (!rows.is_array() || rows.size() != kE2Bytes / kE2RowBytes) throw BadState("e2");
  std::array<std::uint8_t, kE2Bytes> e2{};
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto bytes = from_hex_exactly<kE2RowBytes>(rows[row].get<std::string>());
    if (!bytes) throw BadState("e2");
    std::copy(bytes->begin(), bytes->end(), e2.begin() + static_cast<std::ptrdiff_t>(row * kE2RowBytes));
  }
  return e2;
}

// Written front to back, so the delivery order of the queue survives a save and a load.
template <std::size_t N>
json hex_list(const std::deque<std::array<std::uint8_t, N>>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(to_hex(item));
  return list;
}

template <std::size_t N>
std::deque<std::array<std::uint8_t, N>> hex_list_of(const json& list, const char* key, std::size_t max) {
  // The length is checked before any item is decoded, so an overlong list is refused early.
  if (!list.is_array() || list.size() > max) throw BadState(key);
  std::deque<std::array<std::uint8_t, N>> items;
  for (const json& text : list) {
    const auto item = from_hex_exactly<N>(text.get<std::string>());
    if (!item) throw BadState(key);
    items.push_back(*item);
  }
  return items;
}

}  // namespace

std::string_view name_of(Kind kind) { return kind == Kind::d12 ? "d12" : "d12c"; }

// All but the kind comes from the member defaults of EncoderState, so changing a default there
// also changes what a reset gives.
EncoderState fresh_state(Kind kind) {
  EncoderState state;
  state.kind = kind;
  return state;
}

std::string to_state_text(const EncoderState& s) {
  // A null card means an empty slot, which is not the same as a blank card. The library's default
  // object type sorts its keys, so the text does not follow the order written here.
  json j = {{"format", kStateFormat},
            {"encoder", name_of(s.kind)},
            {"card", s.card ? card_json(*s.card) : json(nullptr)},
            {"e2", e2_json(s.e2)},
            {"rid", to_hex(s.rid)},
            {"t5557_id", to_hex(s.t5557_id)},
            {"buzzer", {{"last", s.last_beep}, {"count", s.beep_count}}},
            {"reader_mode", {{"mode1", s.mode1}, {"mode2", s.mode2}}},
            {"records", hex_list(s.records)},
            {"download", {{"active", s.downloading}, {"next_sequence", s.next_sequence}}},
            {"pending", hex_list(s.pending)},
            {"faults",
             {{"card_keeps_bytes", s.faults.card_keeps_bytes},
              {"fail_next_write", s.faults.fail_next_write},
              {"fail_next_read", s.faults.fail_next_read}}}};
  return j.dump(2) + "\n";
}

std::expected<EncoderState, Fault> from_state_text(std::string_view text, Kind kind) {
  // The parser stops at a NUL as at the end: a NUL and whatever follows it
  // would be read as a valid state and lost on the next write.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(Fault::corrupt_state);
  try {
    const json j = json::parse(text);
    // The maximum refuses any later format and the comparison refuses 0, which leaves only the
    // current one.
    if (int_field<int>(j, "format", kStateFormat) != kStateFormat) throw BadState("format");
    // A state saved for the other encoder kind is refused, even if all else in it is valid.
    if (j.at("encoder").get<std::string>() != name_of(kind)) throw BadState("encoder");
    // Starting from the defaults matters for the optional faults block: if it is absent, no fault
    // is staged.
    EncoderState s = fresh_state(kind);
    const json& card = j.at("card");
    s.card = card.is_null() ? std::nullopt : std::optional(card_of(card));
    s.e2 = e2_of(j.at("e2"));
    s.rid = bytes_field<kRidBytes>(j, "rid");
    s.t5557_id = bytes_field<kT5557IdBytes>(j, "t5557_id");
    const json& buzzer = j.at("buzzer");
    s.last_beep = int_field<std::uint8_t>(buzzer, "last", 0xFF);
    s.beep_count = int_field<std::uint32_t>(buzzer, "count", UINT32_MAX);
    const json& mode = j.at("reader_mode");
    s.mode1 = int_field<std::uint8_t>(mode, "mode1", 0xFF);
    s.mode2 = int_field<std::uint8_t>(mode, "mode2", 0xFF);
    s.records = hex_list_of<kRecordBytes>(j.at("records"), "records", kMaxStoredRecords);
    const json& download = j.at("download");
    s.downloading = download.at("active").get<bool>();
    // The limit is 256 and not 255, so a counter standing one past the last sequence number still
    // loads.
    s.next_sequence = int_field<std::uint16_t>(download, "next_sequence", kRecordsPerDownload);
    // An answer queue never holds more than an acknowledgement and one answer.
    s.pending = hex_list_of<kReportBytes>(j.at("pending"), "pending", 2);
    // Added within format 1: a state written before it has no faults staged.
    if (const auto faults = j.find("faults"); faults != j.end()) {
      // Once the block is present, all three keys are required, and a missing one makes the state
      // corrupt.
      s.faults.card_keeps_bytes = faults->at("card_keeps_bytes").get<bool>();
      s.faults.fail_next_write = faults->at("fail_next_write").get<bool>();
      s.faults.fail_next_read = faults->at("fail_next_read").get<bool>();
    }
    return s;
  } catch (const json::exception&) {
    // Covers text that is not JSON, missing keys and values of the wrong type.
    return std::unexpected(Fault::corrupt_state);
  } catch (const BadState&) {
    return std::unexpected(Fault::corrupt_state);
  }
}

}  // namespace kelbra::emulator
