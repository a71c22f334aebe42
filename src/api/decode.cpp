// Explaining a card image: its kind and every field that kind keeps.
//
// Fields are read back with the inverses of the core's own encodings, and
// which bytes are pseudo-random comes from each kind's image layout. The
// typed card is offered only when composing it gives the image again, so an
// image that no builder makes (a foreign card, a changed byte) is still
// explained field by field but never silently taken for a card it is not.
#include <cstdio>

#include "api/core_fields.hpp"
#include "cards/guest.hpp"
#include "cards/settings.hpp"
#include "cards/staff.hpp"
#include "kelbra/kelbra.hpp"
#include "reading/read_card.hpp"

namespace kelbra {

namespace {

using cards::RandomMask;

// Where the layouts put the times.
constexpr int kIssueByte = static_cast<int>(cards::kTimeByte);
constexpr int kBeginByte = static_cast<int>(cards::kBeginTimeByte);
constexpr int kEndByte = static_cast<int>(cards::kEndTimeByte);

// One row of kKinds. The name and key go out through name_of and key_of, the code lets
// kind_of_image recognise an image, and the mask tells decode which bytes to leave out when it
// compares an image with a composed one.
struct KindInfo {
  std::string_view key;
  std::string_view name;
  std::optional<cards::KindCode> code;  // nothing for the erase card and a foreign one
  // Bit k stands for image byte k, so a mask of 0x30 marks bytes 4 and 5. The default 0 marks
  // none: Reader::random then adds no field and same_but_random compares the whole image.
  RandomMask random = 0;
};

// A kind's code and pseudo-random bytes, as its layout has them.
constexpr KindInfo laid_out(std::string_view key, std::string_view name, const cards::ImageLayout& l) {
  return {key, name, l.kind, cards::random_mask(l)};
}

constexpr cards::ImageLayout staff(cards::StaffKind kind) { return cards::staff_layout({.header = {}, .kind = kind}); }

// Indexed by CardKind.
constexpr KindInfo kKinds[] = {
    laid_out("guest", "guest card", cards::guest_layout({})),
    laid_out("check-out", "check-out card", cards::check_out_layout({})),
    laid_out("group", "group card", staff(cards::StaffKind::Group)),
    laid_out("emergency", "emergency card", staff(cards::StaffKind::Emergency)),
    laid_out("master", "master card", staff(cards::StaffKind::Master)),
    laid_out("building", "building card", staff(cards::StaffKind::Building)),
    laid_out("floor", "floor card", staff(cards::StaffKind::Floor)),
    laid_out("record", "record card", cards::record_layout({})),
    laid_out("room-set", "room-set card", cards::room_set_layout({})),
    laid_out("time-set", "time-set card", cards::time_set_layout({})),
    laid_out("limit", "limit card", cards::limit_layout({})),
    laid_out("group-set", "group-set card", cards::group_set_layout({})),
    laid_out("reset", "reset card", cards::reset_layout({})),
    laid_out("close", "close card", cards::close_layout({})),
    {"erase", "erase card", std::nullopt},
    {"rewritten", "card of kind code F (set only by the kind rewrite)", cards::KindCode::Rewritten},
    {"unknown", "blank or foreign card", std::nullopt},
};
// Checks the number of rows, not their order. A row in the wrong place still compiles, but info
// would then describe another kind and kind_of_image would return the wrong one, so a new kind
// needs the same position here and in CardKind.
static_assert(std::size(kKinds) == static_cast<std::size_t>(CardKind::Unknown) + 1);

const KindInfo& info(CardKind k) { return kKinds[static_cast<std::size_t>(k)]; }

std::string byte_text(std::uint8_t b) {
  char out[8];
  std::snprintf(out, sizeof out, "0x%02X", b);
  return out;
}

// "57 58 59 5A"
std::string spaced_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += hex_text(std::span(&b, 1));
  }
  return out;
}

std::string range_text(int first, int last) {
  return first == last ? "image byte " + std::to_string(first)
                       : "image bytes " + std::to_string(first) + "-" + std::to_string(last);
}

// Collects the fields of one image and the typed values read from it.
class Reader {
 public:
  explicit Reader(const CardImage& image) : img_(image) {}

  std::uint8_t at(int k) const { return img_[static_cast<std::size_t>(k)]; }
  // Takes inclusive ends, hence the + 1: bytes(4, 7) is a view of four bytes. The view points into
  // the image, and neither at nor bytes checks its range.
  std::span<const std::uint8_t> bytes(int first, int last) const {
    return std::span(img_).subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
  }

  void add(std::string key, std::string label, std::string value, std::string detail) {
    fields_.push_back({std::move(key), std::move(label), std::move(value), std::move(detail)});
  }

  // A packed date-time at bytes first..first+2.
  std::optional<DateTime> time(std::string key, std::string label, int first) {
    // The field is added whether or not the bytes make a real date-time. If they do not, the
    // detail shows the digits they unpack to, and the empty result makes the caller withhold the
    // typed card.
    const cards::DateFields f = cards::unpack_date_time({at(first), at(first + 1), at(first + 2)});
    const auto t = api::date_time_of(f);
    char text[cards::kDateTimeChars];
    cards::write_date_time(f, text);
    const std::string where = range_text(first, first + 2) + ": " + spaced_hex(bytes(first, first + 2));
    if (t)
      add(std::move(key), std::move(label), t->text(), where);
    else
      add(std::move(key), std::move(label), "no real date-time", where + ", which read as " + std::string(text, 10));
    return t ? std::optional(*t) : std::nullopt;
  }

  // Bytes 4 to 7 as a lock number; masked tells whether bit 7 of bytes 4 to 6 is a mark.
  std::optional<LockNumber> lock(bool masked) {
    const cards::LockFields d = cards::unpack_lock({at(4), at(5), at(6), at(7)});
    // Without marks, a set bit 7 in one of these bytes belongs to no lock number. For bytes 81 02
    // 03 the OR is 0x83, its top bit is set, and the number is refused even if the unpacked fields
    // are in range.
    const bool plain = masked || ((at(4) | at(5) | at(6)) & 0x80) == 0;
    const auto n = LockNumber::make(d.l1, d.l2, d.l3, d.l4);
    const std::string where = "image bytes 4-7: " + spaced_hex(bytes(4, 7)) + ", fields in reverse order";
    if (n && plain)
      add("lock", "Lock number", n->text(), where);
    else
      add("lock", "Lock number", "no lock number of 8 digits", where);
    return n && plain ? std::optional(*n) : std::nullopt;
  }

  // The site code comes from the caller because the kinds store it differently: the close card has
  // to rebuild it from complemented bytes.
  CardHeader header(SiteCode site, std::string site_detail) {
    add("site_code", "Site code", std::to_string(site.value()), std::move(site_detail));
    add("card_number", "Card number", std::to_string(at(8)), "image byte 8");
    // The high nibble of this byte is the kind code, which kind_of_image has already used: 0x5A is
    // kind code 5 and sequence 10.
    const auto seq = CardSequence::masked(at(9));
    add("sequence", "Card sequence", std::to_string(seq.value()), "low nibble of image byte 9");
    return {site, seq, at(8)};
  }

  CardHeader header() { return header(plain_site(), site_detail()); }

  SiteCode plain_site() const { return SiteCode::from_bytes(at(1), at(2), at(3)); }
  std::string site_detail() const { return "image bytes 1-3: " + spaced_hex(bytes(1, 3)); }

  // Walks the mask from byte 0 upwards so that the values and the listed byte numbers stay in
  // step. A mask of 0x30 lists "4, 5" with the two values; an empty mask adds nothing.
  void random(RandomMask mask) {
    std::vector<std::uint8_t> values;
    std::string where;
    for (int k = 0; k < static_cast<int>(kCardImageSize); ++k) {
      if ((mask >> k & 1) == 0) continue;
      values.push_back(at(k));
      where += (where.empty() ? "" : ", ") + std::to_string(k);
    }
    if (!values.empty())
      add("random", "Pseudo-random", spaced_hex(values),
          "image bytes " + where + ": drawn by the library's generator, they carry no value");
  }

  void byte(std::string key, std::string label, int k) {
    add(std::move(key), std::move(label), byte_text(at(k)), range_text(k, k));
  }

  std::vector<Field> take_fields() { return std::move(fields_); }

 private:
  const CardImage& img_;
  std::vector<Field> fields_;
};

// The staff kinds share all but bytes 6 and 7 and the site mark.
std::optional<StaffFields> staff(Reader& r) {
  StaffFields s;
  // Byte 4 carries two values, the flag in bit 7 and a 7-bit number below it: 0x85 is a set flag
  // and the value 5.
  s.flag = (r.at(4) & 0x80) != 0;
  s.byte4 = StaffByte4::masked(r.at(4));
  s.doors = DoorsNibble::masked(static_cast<std::uint8_t>(r.at(7) >> 4));
  r.add("flag", "Card flag", s.flag ? "set" : "clear", "bit 7 of image byte 4");
  r.add("byte4", "Byte 4 value", std::to_string(s.byte4.value()), "bits 0-6 of image byte 4");
  const auto tod = TimeOfDay::from_byte(r.at(5));
  r.add("time_of_day", "Time of day", tod ? tod->text() : "no time of day",
        "image byte 5: " + byte_text(r.at(5)) + ", hour and tens of minutes");
  r.add("doors", "Doors nibble", std::to_string(s.doors.value()), "high nibble of image byte 7");
  const auto begin = r.time("begin", "Valid from", kBeginByte);
  const auto end = r.time("end", "Valid until", kEndByte);
  // Tested only after the fields have been added, so one bad time does not hide the rest. The
  // caller gets nothing and leaves its card out, but still adds its own fields.
  if (!tod || !begin || !end) return std::nullopt;
  s.time_of_day = *tod;
  s.begin = *begin;
  s.end = *end;
  return s;
}

Building building(Reader& r) {
  const auto b = Building::masked(r.at(7));
  r.add("building", "Building", std::to_string(b.value()), "low nibble of image byte 7");
  return b;
}

// Lets a reader fill its card as far as it can and hand it over at the end: with complete false
// the half-filled card is dropped rather than offered with default values.
template <typename T>
std::optional<Card> card_if(bool complete, T card) {
  return complete ? std::optional<Card>(std::move(card)) : std::nullopt;
}

// The issue time read last: the card, when every field holds a value.
template <typename T>
std::optional<Card> with_issue(Reader& r, T card) {
  // The arguments of this call are evaluated first, so header fields read while building the card
  // stand before the issue time.
  const auto t = r.time("issue", "Issued", kIssueByte);
  if (t) card.issue = *t;
  return card_if(t.has_value(), card);
}

// Bytes 6 and 7 as the caller gave them, then the issue time.
template <typename T>
std::optional<Card> with_bytes_6_7(Reader& r, T card, const std::string& what) {
  card.byte6 = r.at(6);
  card.byte7 = r.at(7);
  r.byte("byte6", what + " byte 6", 6);
  r.byte("byte7", what + " byte 7", 7);
  return with_issue(r, card);
}

std::optional<Card> read_guest(Reader& r) {
  GuestCard c;
  // The mark on the site code is tested first. Byte 2 with 0x40 set means Guest1 whatever byte 6
  // holds; otherwise bit 7 of byte 6 set means Guest and clear means Guest2.
  const bool site_marked = (r.at(2) & 0x40) != 0;
  const bool byte6_marked = (r.at(6) & 0x80) != 0;
  c.variant = site_marked ? GuestVariant::Guest1 : byte6_marked ? GuestVariant::Guest : GuestVariant::Guest2;
  // Bit 6 of byte 2 would be bit 14 of the site code. No storable code has that bit, so it can
  // serve as a mark without changing the code read here.
  c.header = r.header(r.plain_site(), r.site_detail() + (site_marked ? ", 0x40 added to byte 2 (variant 1)" : ""));
  // Indexed by the variant's numeric value, so the names must follow the order of GuestVariant.
  static constexpr std::string_view kVariants[] = {"Guest", "Guest1", "Guest2"};
  r.add("variant", "Variant", std::string(kVariants[static_cast<std::size_t>(c.variant)]),
        "bit 6 of image byte 2 and bit 7 of byte 6");
  c.flag = (r.at(4) & 0x80) != 0;
  r.add("flag", "Card flag", c.flag ? "set" : "clear", "bit 7 of image byte 4");
  // Bit 7 of bytes 4 to 6 carries the flag and the variant marks.
  const auto lock = r.lock(true);
  const auto begin = r.time("begin", "Valid from", kBeginByte);
  const auto end = r.time("end", "Valid until", kEndByte);
  if (lock) c.lock = *lock;
  if (begin) c.begin = *begin;
  if (end) c.end = *end;
  return card_if(lock && begin && end, c);
}

std::optional<Card> read_kind(CardKind kind, Reader& r) {
  switch (kind) {
    case CardKind::Guest: return read_guest(r);
    case CardKind::CheckOut: return with_issue(r, CheckOutCard{r.header(), {}});
    case CardKind::Group: {
      GroupCard c{r.header(), {}, r.at(6)};
      const auto s = staff(r);
      r.add("group", "Group", std::to_string(c.group), "image byte 6");
      if (s) c.staff = *s;
      return card_if(s.has_value(), c);
    }
    case CardKind::Emergency: {
      EmergencyCard c{r.header(r.plain_site(), r.site_detail() + ", 0x40 added to byte 2"), {}};
      const auto s = staff(r);
      if (s) c.staff = *s;
      return card_if(s.has_value(), c);
    }
    case CardKind::Master: {
      MasterCard c{r.header(), {}};
      const auto s = staff(r);
      if (s) c.staff = *s;
      return card_if(s.has_value(), c);
    }
    case CardKind::Building: {
      BuildingCard c{r.header(), {}, {}};
      const auto s = staff(r);
      c.building = building(r);
      if (s) c.staff = *s;
      return card_if(s.has_value(), c);
    }
    case CardKind::Floor: {
      FloorCard c{r.header(), {}, {}, r.at(6)};
      const auto s = staff(r);
      c.building = building(r);
      r.add("floor", "Floor", std::to_string(c.floor), "image byte 6");
      if (s) c.staff = *s;
      return card_if(s.has_value(), c);
    }
    case CardKind::Record: {
      RecordCard c{r.header(), r.at(7), {}};
      r.byte("record_byte", "Record byte", 7);
      return with_issue(r, c);
    }
    case CardKind::RoomSet: {
      RoomSetCard c{r.header(), DoorsNibble::masked(static_cast<std::uint8_t>(r.at(7) >> 4)), {}, {}};
      r.add("doors", "Doors nibble", std::to_string(c.doors.value()), "high nibble of image byte 7");
      const auto lock = r.lock(false);
      const auto t = r.time("issue", "Issued", kIssueByte);
      if (lock) c.lock = *lock;
      if (t) c.issue = *t;
      return card_if(lock && t, c);
    }
    case CardKind::TimeSet: {
      TimeSetCard c{r.header(), WeekDay::masked(r.at(13)), {}};
      r.add("week_day", "Week day", std::to_string(c.week_day.value()), "image byte 13, low 3 bits");
      return with_issue(r, c);
    }
    case CardKind::Limit: {
      LimitCard c{r.header(), {}, {r.at(4), r.at(5), r.at(6), r.at(7)}};
      r.add("limit", "Limit bytes", spaced_hex(c.limit), "image bytes 4-7, as given");
      return with_issue(r, c);
    }
    case CardKind::GroupSet: return with_bytes_6_7(r, GroupSetCard{r.header(), {}, 0, 0}, "Group");
    case CardKind::Reset:
      return with_bytes_6_7(
          r, ResetCard{r.header(r.plain_site(), r.site_detail() + ", their complement in bytes 4-5"), 0, 0, {}},
          "Reset");
    case CardKind::Close: {
      // Bytes 2 and 3 are fixed; the site code's own lie complemented in bytes 4 and 5.
      const SiteCode site =
          SiteCode::from_bytes(r.at(1), static_cast<std::uint8_t>(~r.at(4)), static_cast<std::uint8_t>(~r.at(5)));
      return with_issue(
          r,
          CloseCard{r.header(site, "image byte 1 and the complement of bytes 4-5: " + spaced_hex(r.bytes(4, 5))), {}});
    }
    case CardKind::Erase: {
      r.add("site_code", "Site code", std::to_string(r.plain_site().value()), r.site_detail());
      return EraseCard{r.plain_site()};
    }
    case CardKind::Rewritten: {
      r.header();
      r.add("bytes_4_7", "Image bytes 4-7", spaced_hex(r.bytes(4, 7)), "as the card's former kind left them");
      r.add("bytes_10_15", "Image bytes 10-15", spaced_hex(r.bytes(10, 15)), "as the card's former kind left them");
      return std::nullopt;
    }
    case CardKind::Unknown: break;
  }
  return std::nullopt;
}

bool all_of(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  for (const std::uint8_t b : bytes)
    if (b != value) return false;
  return true;
}

// The close card's fixed bytes; a reset card of site code 0x3FFF with both
// reset bytes 0 looks the same.
bool is_close(const CardImage& img) {
  // Entries 2 and 3 of bytes_4_to_7 are image bytes 6 and 7. Bytes 4 and 5 are left out of the
  // test because they vary with the site code.
  constexpr cards::ImageLayout kClose = cards::close_layout({});
  return img[2] == kClose.site.middle && img[3] == kClose.site.low && img[6] == *kClose.bytes_4_to_7[2] &&
         img[7] == *kClose.bytes_4_to_7[3];
}

CardKind kind_of_image(const CardImage& img) {
  if (img[0] != cards::kImageMarker) return CardKind::Unknown;
  // Has to come before the kind code is read: byte 9 of an erase image is 0xFF, and its high
  // nibble F would be taken for a rewritten card.
  if (all_of(std::span(img).subspan(4), cards::kEraseByte)) return CardKind::Erase;
  const auto code = static_cast<cards::KindCode>(img[9] >> 4);
  // Reset and close cards share their code.
  if (code == cards::KindCode::ResetOrClose) return is_close(img) ? CardKind::Close : CardKind::Reset;
  // Rows without a code do not match, since an empty optional equals no value. The row number is
  // turned straight into the kind, which relies on the table's order.
  for (std::size_t k = 0; k < std::size(kKinds); ++k)
    if (kKinds[k].code == code) return static_cast<CardKind>(k);
  return CardKind::Unknown;
}

// The bytes where two images of the same fields may differ.
bool same_but_random(const CardImage& a, const CardImage& b, RandomMask random) {
  // Bytes marked in the mask are skipped, because composing draws them anew and they would differ
  // without telling anything about the card.
  for (std::size_t k = 0; k < a.size(); ++k)
    if ((random >> k & 1) == 0 && a[k] != b[k]) return false;
  return true;
}

}  // namespace

std::string_view name_of(CardKind kind) { return info(kind).name; }
std::string_view key_of(CardKind kind) { return info(kind).key; }

CardExplanation decode(const CardImage& image) {
  CardExplanation e;
  e.image = image;
  e.kind = kind_of_image(image);
  Reader r(image);
  const std::string code = e.kind == CardKind::Erase ? "image byte 9 is 0xFF"
                                                     : "kind code " + hex_text(std::span(&image[9], 1)).substr(0, 1) +
                                                           ", high nibble of image byte 9";
  r.add("kind", "Kind", std::string(name_of(e.kind)), e.kind == CardKind::Unknown ? "" : code);
  // From here the order matters: read_kind adds the kind's own fields, random adds the
  // pseudo-random bytes after them, and take_fields then empties the reader.
  e.card = read_kind(e.kind, r);
  r.random(info(e.kind).random);
  e.fields = r.take_fields();

  if (e.kind == CardKind::Unknown)
    e.notes.push_back("image byte 0 is " + byte_text(image[0]) + ", not the image marker 0xC9: " +
                      (all_of(image, 0x00) ? "the card is blank" : "the card holds no image this library writes"));
  else if (e.kind == CardKind::Rewritten)
    e.notes.push_back("the kind rewrite set kind code F; rewrite the kind to guest to make it a guest card again");
  else if (!e.card)
    e.notes.push_back("some bytes hold no value of a " + std::string(name_of(e.kind)) + " (see above)");
  else if (!same_but_random(compose(*e.card), image, info(e.kind).random)) {
    e.notes.push_back("this image is not what the library composes for these fields: some bits are set that no " +
                      std::string(name_of(e.kind)) + " carries");
    // The fields stay in the explanation; just the typed card is withdrawn, since composing it
    // would not give this image.
    e.card.reset();
  }
  // Kept apart from the chain above so that it also speaks for images without a typed card, such
  // as a rewritten one. An erase image has the erase byte there instead of the filler.
  if (e.kind != CardKind::Erase && e.kind != CardKind::Unknown && !all_of(std::span(image).subspan(16), kFiller))
    e.notes.push_back("image bytes 16-19 are " + spaced_hex(std::span(image).subspan(16)) + ", not the filler CC");
  return e;
}

// The byte count alone decides what the text is: 36 bytes are an encoder's answer to a card read,
// 20 are a bare image. Other lengths are refused.
Result<CardExplanation> decode(std::string_view text) {
  auto bytes = parse_hex(text);
  if (!bytes) return std::unexpected(bytes.error());
  CardImage image{};
  if (bytes->size() == kAnswerSize) {
    // The status is checked before the image is copied, because the bytes at the image offset mean
    // a card only if the read succeeded.
    const std::uint8_t status = (*bytes)[reading::kReadStatusByte];
    if (status != reading::kReadOk)
      return std::unexpected(Error{KELBRA_CARD_NOT_READ, "the card data string holds no card: its read status is " +
                                                             byte_text(status) + ", not 0x01"});
    std::copy_n(bytes->begin() + reading::kImageOffset, image.size(), image.begin());
  } else if (bytes->size() == kCardImageSize) {
    std::copy_n(bytes->begin(), image.size(), image.begin());
  } else {
    return std::unexpected(refused("the text holds " + std::to_string(bytes->size()) +
                                   " bytes: give a card image (40 hex digits) or a card data string as a card read "
                                   "returns it (72 hex digits)"));
  }
  // The argument is a CardImage, so this calls the overload above, not this function again. An
  // image that fits no kind is still a successful result, with notes instead of a card.
  return decode(image);
}

}  // namespace kelbra
