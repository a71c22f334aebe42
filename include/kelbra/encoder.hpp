// Kelbra typed C++ API: every device operation of one encoder kind.
#pragma once

#include <functional>

#include "kelbra/decoding.hpp"

namespace kelbra {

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
  // Refuses an end before its begin (check_validity), sending nothing.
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

}  // namespace kelbra
