// Kelbra: the typed C++ API.
//
// Where the C functions of kelbra.h take decimal text at fixed positions and
// never validate, this API takes named fields of types that cannot hold a
// value the card would not keep: every factory refuses such a value with an
// Error whose message says why. compose() turns a card into its image with
// the same builders the C functions use, decode() explains any image the
// library can write, and Encoder runs every device operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelbra/encoder_kind.hpp"
#include "kelbra/kelbra.h"

#if defined(KELBRA_BUILDING) && !defined(_WIN32)
#define KELBRA_CXX_API __attribute__((visibility("default")))
#else
#define KELBRA_CXX_API
#endif

namespace kelbra {

// ---- Results -------------------------------------------------------------

// code: a result of kelbra.h (KELBRA_INVALID_ARGUMENT for a refused value,
// KELBRA_CARD_NOT_READ, ...) or a driver's own non-zero result.
// message: one sentence a person can act on.
struct Error {
  std::int32_t code = 0;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Error::code of a device operation whose answer was to another command than
// the one sent, or whose records came out of sequence: another program is
// talking to the same encoder. The answer is never used.
inline constexpr std::int32_t kWrongAnswer = -1000;

KELBRA_CXX_API Error refused(std::string message);

// ---- Bytes and hex text ----------------------------------------------------

inline constexpr std::size_t kCardImageSize = 20;
inline constexpr std::size_t kAnswerSize = 36;
inline constexpr std::size_t kReportSize = 64;
inline constexpr std::size_t kRecordSize = 37;

using CardImage = std::array<std::uint8_t, kCardImageSize>;
using Answer = std::array<std::uint8_t, kAnswerSize>;  // the first bytes of an answer report
using RawReport = std::array<std::uint8_t, kReportSize>;

// Upper-case, two characters per byte.
KELBRA_CXX_API std::string hex_text(std::span<const std::uint8_t> bytes);
// Hex digits of either case; blanks between them are ignored.
KELBRA_CXX_API Result<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// ---- Encoder kind ----------------------------------------------------------

// "d12" or "d12c", either case.
KELBRA_CXX_API Result<EncoderKind> parse_encoder_kind(std::string_view name);
KELBRA_CXX_API std::string_view name_of(EncoderKind kind);

// ---- Small bounded values --------------------------------------------------

namespace detail {
KELBRA_CXX_API Error out_of_range(std::string_view what, std::int64_t value, unsigned max, std::string_view why);
}

// An integer from 0 to Tag::kMax, where kMax is all ones in the bits the card keeps.
template <typename Tag>
class Bounded {
 public:
  static constexpr std::uint8_t kMax = Tag::kMax;

  constexpr Bounded() = default;
  static Result<Bounded> make(std::int64_t value) {
    if (value < 0 || value > kMax) return std::unexpected(detail::out_of_range(Tag::kName, value, kMax, Tag::kWhy));
    return Bounded(static_cast<std::uint8_t>(value));
  }
  // The bits of a stored byte that belong to the value.
  static constexpr Bounded masked(std::uint8_t stored) { return Bounded(static_cast<std::uint8_t>(stored & kMax)); }

  constexpr std::uint8_t value() const { return value_; }
  friend constexpr bool operator==(Bounded, Bounded) = default;

 private:
  constexpr explicit Bounded(std::uint8_t v) : value_(v) {}
  std::uint8_t value_ = 0;
};

namespace tags {
struct CardSequence {
  static constexpr std::uint8_t kMax = 15;
  static constexpr std::string_view kName = "card sequence";
  static constexpr std::string_view kWhy = "the card keeps it in 4 bits";
};
struct DoorsNibble {
  static constexpr std::uint8_t kMax = 15;
  static constexpr std::string_view kName = "doors nibble";
  static constexpr std::string_view kWhy = "the card keeps it in 4 bits";
};
struct WeekDay {
  static constexpr std::uint8_t kMax = 7;
  static constexpr std::string_view kName = "week day";
  static constexpr std::string_view kWhy = "the card keeps it in 3 bits";
};
struct Building {
  static constexpr std::uint8_t kMax = 15;
  static constexpr std::string_view kName = "building";
  static constexpr std::string_view kWhy = "the card keeps it in 4 bits";
};
struct StaffByte4 {
  static constexpr std::uint8_t kMax = 127;
  static constexpr std::string_view kName = "byte 4 value";
  static constexpr std::string_view kWhy = "bit 7 of image byte 4 is the card flag";
};
}  // namespace tags

using CardSequence = Bounded<tags::CardSequence>;
using DoorsNibble = Bounded<tags::DoorsNibble>;
using WeekDay = Bounded<tags::WeekDay>;
using Building = Bounded<tags::Building>;
using StaffByte4 = Bounded<tags::StaffByte4>;

// ---- Site code, date-time, time of day, lock number -------------------------

// The card keeps bits 0 to 13 and 16 to 23 of the site code, so a code is
// 0 to 16728063 (0xFF3FFF) with bits 14 and 15 clear; anything else would read
// back as another code and is refused with the code it would become.
class KELBRA_CXX_API SiteCode {
 public:
  static constexpr std::int32_t kMax = 0xFF3FFF;

  constexpr SiteCode() = default;
  static Result<SiteCode> make(std::int64_t value);
  // From image bytes 1 to 3 as stored (bits 6 and 7 of the middle byte are not part of it).
  static SiteCode from_bytes(std::uint8_t high, std::uint8_t middle, std::uint8_t low);

  constexpr std::int32_t value() const { return value_; }
  friend constexpr bool operator==(SiteCode, SiteCode) = default;

 private:
  constexpr explicit SiteCode(std::int32_t v) : value_(v) {}
  std::int32_t value_ = 0;
};

// A calendar date and time to the minute. The card keeps the year as a 4-bit
// count that reads back as 2024 to 2039, so only those years are accepted.
class KELBRA_CXX_API DateTime {
 public:
  static constexpr int kFirstYear = 2024;
  static constexpr int kLastYear = 2039;

  constexpr DateTime() = default;  // 2024-01-01 00:00
  static Result<DateTime> make(int year, int month, int day, int hour, int minute);
  // "YYYY-MM-DDThh:mm", "YYYY-MM-DD hh:mm" or the card's own "YYMMDDhhmm".
  static Result<DateTime> parse(std::string_view text);

  constexpr int year() const { return year_; }
  constexpr int month() const { return month_; }
  constexpr int day() const { return day_; }
  constexpr int hour() const { return hour_; }
  constexpr int minute() const { return minute_; }

  std::string text() const;     // "2025-06-15 14:30"
  std::string iso() const;      // "2025-06-15T14:30"
  std::string compact() const;  // "2506151430", the C functions' form

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  int year_ = kFirstYear, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0;
};

// The three bytes a card or an opening record keeps a date-time in.
KELBRA_CXX_API std::array<std::uint8_t, 3> packed(const DateTime& t);

// The staff cards' time of day, kept in steps of ten minutes.
class KELBRA_CXX_API TimeOfDay {
 public:
  constexpr TimeOfDay() = default;
  static Result<TimeOfDay> make(int hour, int minute);
  // "hh:mm" or "hhmm".
  static Result<TimeOfDay> parse(std::string_view text);
  // Hour in bits 7-3, tens of minutes in bits 2-0; nothing for a byte no time of day gives.
  static std::optional<TimeOfDay> from_byte(std::uint8_t stored);

  constexpr int hour() const { return hour_; }
  constexpr int minute() const { return minute_; }
  std::string text() const;  // "08:30"

  friend constexpr auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;

 private:
  int hour_ = 0, minute_ = 0;
};

// Eight digits in four fields L1 L2 L3 L4. The card keeps only the low 4 bits
// of L1, so L1 is 0 to 15.
class KELBRA_CXX_API LockNumber {
 public:
  constexpr LockNumber() = default;
  static Result<LockNumber> make(int l1, int l2, int l3, int l4);
  // Eight digits, optionally grouped with '-' or '.': "0102-0304", "01020304".
  static Result<LockNumber> parse(std::string_view text);

  constexpr std::array<std::uint8_t, 4> fields() const { return fields_; }
  std::string text() const;     // "0102-0304"
  std::string compact() const;  // "01020304", the C functions' form

  friend constexpr bool operator==(const LockNumber&, const LockNumber&) = default;

 private:
  std::array<std::uint8_t, 4> fields_{};
};

// ---- Cards -----------------------------------------------------------------

// What every card but the erase card carries first.
struct CardHeader {
  SiteCode site;
  CardSequence sequence;
  std::uint8_t number = 0;
  friend bool operator==(const CardHeader&, const CardHeader&) = default;
};

// The three guest builders of the C API; they differ in two bits whose meaning
// is the lock system's: Guest1 adds 0x40 to image byte 2, Guest2 clears bit 7 of byte 6.
enum class GuestVariant : std::uint8_t { Guest, Guest1, Guest2 };

struct GuestCard {
  CardHeader header;
  GuestVariant variant = GuestVariant::Guest;
  bool flag = false;  // bit 7 of image byte 4
  DateTime begin;
  DateTime end;
  LockNumber lock;
  friend bool operator==(const GuestCard&, const GuestCard&) = default;
};

struct CheckOutCard {
  CardHeader header;
  DateTime issue;
  friend bool operator==(const CheckOutCard&, const CheckOutCard&) = default;
};

// Fields shared by the five staff kinds.
struct StaffFields {
  bool flag = false;  // bit 7 of image byte 4
  DoorsNibble doors;
  StaffByte4 byte4;
  DateTime begin;
  TimeOfDay time_of_day;
  DateTime end;
  friend bool operator==(const StaffFields&, const StaffFields&) = default;
};

struct GroupCard {
  CardHeader header;
  StaffFields staff;
  std::uint8_t group = 0;
  friend bool operator==(const GroupCard&, const GroupCard&) = default;
};

struct EmergencyCard {
  CardHeader header;
  StaffFields staff;
  friend bool operator==(const EmergencyCard&, const EmergencyCard&) = default;
};

struct MasterCard {
  CardHeader header;
  StaffFields staff;
  friend bool operator==(const MasterCard&, const MasterCard&) = default;
};

struct BuildingCard {
  CardHeader header;
  StaffFields staff;
  Building building;
  friend bool operator==(const BuildingCard&, const BuildingCard&) = default;
};

struct FloorCard {
  CardHeader header;
  StaffFields staff;
  Building building;
  std::uint8_t floor = 0;
  friend bool operator==(const FloorCard&, const FloorCard&) = default;
};

struct RecordCard {
  CardHeader header;
  std::uint8_t record_byte = 0;
  DateTime issue;
  friend bool operator==(const RecordCard&, const RecordCard&) = default;
};

struct RoomSetCard {
  CardHeader header;
  DoorsNibble doors;
  DateTime issue;
  LockNumber lock;
  friend bool operator==(const RoomSetCard&, const RoomSetCard&) = default;
};

struct TimeSetCard {
  CardHeader header;
  WeekDay week_day;
  DateTime issue;
  friend bool operator==(const TimeSetCard&, const TimeSetCard&) = default;
};

struct LimitCard {
  CardHeader header;
  DateTime issue;
  std::array<std::uint8_t, 4> limit{};  // image bytes 4 to 7 as they are
  friend bool operator==(const LimitCard&, const LimitCard&) = default;
};

struct GroupSetCard {
  CardHeader header;
  DateTime issue;
  std::uint8_t byte6 = 0, byte7 = 0;
  friend bool operator==(const GroupSetCard&, const GroupSetCard&) = default;
};

struct ResetCard {
  CardHeader header;
  std::uint8_t byte6 = 0, byte7 = 0;
  DateTime issue;
  friend bool operator==(const ResetCard&, const ResetCard&) = default;
};

struct CloseCard {
  CardHeader header;
  DateTime issue;
  friend bool operator==(const CloseCard&, const CloseCard&) = default;
};

struct EraseCard {
  SiteCode site;
  friend bool operator==(const EraseCard&, const EraseCard&) = default;
};

using Card =
    std::variant<GuestCard, CheckOutCard, GroupCard, EmergencyCard, MasterCard, BuildingCard, FloorCard, RecordCard,
                 RoomSetCard, TimeSetCard, LimitCard, GroupSetCard, ResetCard, CloseCard, EraseCard>;

// Every kind an image can show. Rewritten: kind code 0xF, set only by the
// kind rewrite. Unknown: no card the library writes.
enum class CardKind : std::uint8_t {
  Guest,
  CheckOut,
  Group,
  Emergency,
  Master,
  Building,
  Floor,
  Record,
  RoomSet,
  TimeSet,
  Limit,
  GroupSet,
  Reset,
  Close,
  Erase,
  Rewritten,
  Unknown,
};

KELBRA_CXX_API CardKind kind_of(const Card& card);
KELBRA_CXX_API std::string_view name_of(CardKind kind);  // "guest card"
KELBRA_CXX_API std::string_view key_of(CardKind kind);   // "guest", "check-out", ...

// Some kinds carry pseudo-random bytes, drawn from the calling thread's
// generator exactly as the C builders draw them.
KELBRA_CXX_API CardImage compose(const GuestCard& card);
KELBRA_CXX_API CardImage compose(const CheckOutCard& card);
KELBRA_CXX_API CardImage compose(const GroupCard& card);
KELBRA_CXX_API CardImage compose(const EmergencyCard& card);
KELBRA_CXX_API CardImage compose(const MasterCard& card);
KELBRA_CXX_API CardImage compose(const BuildingCard& card);
KELBRA_CXX_API CardImage compose(const FloorCard& card);
KELBRA_CXX_API CardImage compose(const RecordCard& card);
KELBRA_CXX_API CardImage compose(const RoomSetCard& card);
KELBRA_CXX_API CardImage compose(const TimeSetCard& card);
KELBRA_CXX_API CardImage compose(const LimitCard& card);
KELBRA_CXX_API CardImage compose(const GroupSetCard& card);
KELBRA_CXX_API CardImage compose(const ResetCard& card);
KELBRA_CXX_API CardImage compose(const CloseCard& card);
KELBRA_CXX_API CardImage compose(const EraseCard& card);
KELBRA_CXX_API CardImage compose(const Card& card);

// ---- Explaining a card -------------------------------------------------------

struct Field {
  std::string key;     // stable name for scripts: "lock", "begin", "site_code", ...
  std::string label;   // for people: "Lock number"
  std::string value;   // "0102-0304"
  std::string detail;  // where and how the card keeps it
};

struct CardExplanation {
  CardImage image{};
  CardKind kind = CardKind::Unknown;
  // The typed card, when composing it gives this image again (pseudo-random
  // bytes aside).
  std::optional<Card> card;
  std::vector<Field> fields;
  std::vector<std::string> notes;  // anything unusual about the image
};

KELBRA_CXX_API CardExplanation decode(const CardImage& image);
// 40 hex digits of a card image, or the 72 of a card data string (ReadCard's
// answer: a data string whose read status is not 0x01 is refused).
KELBRA_CXX_API Result<CardExplanation> decode(std::string_view hex);

// ---- Opening records ---------------------------------------------------------

struct KELBRA_CXX_API OpeningRecord {
  std::size_t index = 0;  // 0 for the first record of a download
  std::array<std::uint8_t, kRecordSize> bytes{};
  std::optional<DateTime> time;  // nothing when bytes 4 to 6 hold no real date-time
  int seconds = 0;
  std::string hex() const;  // the 74-character record text
};

KELBRA_CXX_API OpeningRecord decode_record(std::size_t index, std::span<const std::uint8_t, kRecordSize> bytes);

// ---- The encoder ---------------------------------------------------------------

struct KELBRA_CXX_API CardRead {
  Answer answer{};  // the first 36 bytes of the read-card response
  std::uint8_t status = 0;
  CardImage image{};
  std::array<std::uint8_t, 4> serial{};  // response bytes 28 to 31
  std::string data_string() const;       // ReadCard's 72-character text
};

// Modes of the kind rewrite.
enum class RewriteMode : std::int32_t { ToKindF = 0, ToGuest = 1, Unchanged = 2, ReadOnly = 3 };

// Called once per accepted record, in order; return false to stop the download.
using RecordCallback = std::function<bool(const OpeningRecord&)>;

// One encoder kind. The library holds no handle: an Encoder is only the
// choice of driver, and copies are free. Calls on one encoder are not
// serialised; callers keep their own device calls apart. One encoder serves
// one program at a time (the key service shares it between programs): an
// answer to another command than the one sent, or a record out of sequence,
// is refused with kWrongAnswer.
class KELBRA_CXX_API Encoder {
 public:
  explicit Encoder(EncoderKind kind) : kind_(kind) {}
  EncoderKind kind() const { return kind_; }

  Result<void> open() const;
  Result<void> beep(std::uint8_t beep) const;
  Result<void> set_reader_mode(std::uint8_t mode1, std::uint8_t mode2) const;
  Result<Answer> read_e2(std::uint8_t address) const;
  // At most 59 bytes, the most one report carries.
  Result<void> write_e2(std::uint8_t address, std::span<const std::uint8_t> data) const;
  Result<Answer> read_rid() const;
  Result<Answer> read_t5557_id() const;
  Result<Answer> read_block(std::uint8_t block) const;
  // Makes no device access: the encoder's fixed block-write text.
  std::array<std::uint8_t, 8> write_block() const;

  Result<void> write_card(const CardImage& image) const;
  // compose() and write_card(); the image written.
  Result<CardImage> issue(const Card& card) const;
  // Fails unless the encoder read a card (read status 0x01).
  Result<CardRead> read_card() const;
  // The number of records delivered to on_record. A report that is neither
  // the next record nor the encoder's answer to the download ends it with
  // kWrongAnswer; the records delivered before it stay delivered.
  Result<std::size_t> download_records(const RecordCallback& on_record) const;

  // Card initialisation: card_type 0, 1 or 2; with data (4 or 6 bytes) 0 or 1.
  Result<Answer> init_card(int card_type) const;
  Result<Answer> init_card(int card_type, std::span<const std::uint8_t> data) const;
  // Read-card response bytes 28 to 31 of the card that was read.
  Result<std::array<std::uint8_t, 4>> rewrite_kind(RewriteMode mode) const;

  // 1 to 64 bytes, sent as they are.
  Result<void> raw_write(std::span<const std::uint8_t> bytes) const;
  Result<RawReport> raw_read() const;

 private:
  EncoderKind kind_;
};

// The library's version text.
KELBRA_CXX_API std::string_view version();

}  // namespace kelbra
