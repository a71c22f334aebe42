// Kelbra typed C++ API: one struct a card kind, and compose(), which turns a
// card into its image with the same builders the C functions use.
#pragma once

#include <optional>
#include <variant>

#include "kelbra/guest_variant.hpp"
#include "kelbra/values.hpp"

namespace kelbra {

// ---- Cards -----------------------------------------------------------------

// What every card but the erase card carries first.
struct CardHeader {
  SiteCode site;
  CardSequence sequence;
  std::uint8_t number = 0;
  friend bool operator==(const CardHeader&, const CardHeader&) = default;
};

// GuestVariant: see kelbra/guest_variant.hpp.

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

// The begin and end of the kinds that carry a validity (guest and the five
// staff kinds); nothing for the others.
struct Validity {
  DateTime begin, end;
};
KELBRA_CXX_API std::optional<Validity> validity_of(const Card& card);
// Refuses (KELBRA_INVALID_ARGUMENT) an end before its begin and, when now is
// given, an end that is not after now. Encoder::issue applies the first; the
// desk layer both, with its clock. The C functions accept any times.
KELBRA_CXX_API Result<void> check_validity(const Card& card, std::optional<DateTime> now = std::nullopt);

}  // namespace kelbra
