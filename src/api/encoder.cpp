// Device operations: the core's commands, with their results turned into
// sentences a person can act on.
#include <algorithm>

#include "api/core_fields.hpp"
#include "cards/write_card.hpp"
#include "kelbra/kelbra.hpp"
#include "protocol/encoder_commands.hpp"
#include "protocol/frame.hpp"
#include "reading/init_card.hpp"
#include "reading/read_card.hpp"
#include "reading/records.hpp"
#include "reading/rewrite.hpp"

namespace kelbra {

// download_records and rewrite_kind hand back the core's code, which is compared with the public
// constant here, so the two must have one value.
static_assert(kWrongAnswer == protocol::kWrongAnswer);

namespace {

Error driver_error(EncoderKind kind, std::int32_t code, std::string_view doing) {
  return {code, "the " + std::string(name_of(kind)) + " driver reported error " + std::to_string(code) + " while " +
                    std::string(doing)};
}

// Driver codes use 0 for success; another value goes into the error unchanged, as its code and in
// its text.
Result<void> checked(EncoderKind kind, std::int32_t code, std::string_view doing) {
  if (code != 0) return std::unexpected(driver_error(kind, code, doing));
  return {};
}

std::string code_text(std::uint8_t code) { return "0x" + hex_text(std::span(&code, 1)); }

constexpr std::string_view kOneProgram =
    "another program is talking to this encoder. One encoder serves one program at a time: close the other program "
    "(or share the encoder through the key service) and try again";

Error wrong_answer(EncoderKind kind, std::uint8_t answered, std::uint8_t sent, std::string_view doing) {
  return {kWrongAnswer, "the " + std::string(name_of(kind)) + " encoder answered command " + code_text(answered) +
                            " while " + std::string(doing) + " (command " + code_text(sent) +
                            "), so its answer was not used: " + std::string(kOneProgram)};
}

// The answer of a command, refused unless it answers that command.
Result<Answer> answered(EncoderKind kind, std::int32_t code, const RawReport& report, std::uint8_t command,
                        std::string_view doing) {
  // The driver's code is checked first, because after a failed call the report need not hold an
  // answer. Then the report's command byte has to match the command sent, as a second program on
  // the same encoder can leave its answer here.
  if (code != 0) return std::unexpected(driver_error(kind, code, doing));
  if (!protocol::answers(report, command))
    return std::unexpected(wrong_answer(kind, report[protocol::kAnswerCodeByte], command, doing));
  // Only the leading bytes of the report make up the answer; the rest of the report is dropped.
  Answer a{};
  std::copy_n(report.begin(), a.size(), a.begin());
  return a;
}

}  // namespace

// This text is the 72-digit form that decode accepts, status byte included.
std::string CardRead::data_string() const { return hex_text(answer); }

Result<void> Encoder::open() const { return checked(kind_, port::open(kind_), "opening the encoder"); }

Result<void> Encoder::beep(std::uint8_t beep) const {
  return checked(kind_, protocol::beep(kind_, beep), "sending the beep command");
}

Result<void> Encoder::set_reader_mode(std::uint8_t mode1, std::uint8_t mode2) const {
  return checked(kind_, protocol::set_reader_mode(kind_, mode1, mode2), "setting the reader mode");
}

Result<Answer> Encoder::read_e2(std::uint8_t address) const {
  RawReport answer{};
  // The nested call fills the buffer while the arguments are evaluated. answered takes the report
  // by reference and so sees the filled bytes; by value it could get a copy made before the call.
  // The other reading commands work the same way.
  return answered(kind_, protocol::read_e2(kind_, address, answer), answer, protocol::command::kReadE2,
                  "reading the E2 memory");
}

Result<void> Encoder::write_e2(std::uint8_t address, std::span<const std::uint8_t> data) const {
  // Refused before anything is sent, so data is not cut short to fit one report.
  if (data.size() > protocol::kMaxE2WriteBytes)
    return std::unexpected(refused("an E2 write carries at most " + std::to_string(protocol::kMaxE2WriteBytes) +
                                   " bytes, the most one report holds; " + std::to_string(data.size()) +
                                   " were given"));
  return checked(kind_, protocol::write_e2(kind_, address, data), "writing the E2 memory");
}

Result<Answer> Encoder::read_rid() const {
  RawReport answer{};
  return answered(kind_, protocol::read_rid(kind_, answer), answer, protocol::command::kReadRid, "reading the RID");
}

Result<Answer> Encoder::read_t5557_id() const {
  RawReport answer{};
  return answered(kind_, protocol::read_t5557_id(kind_, answer), answer, protocol::command::kReadT5557,
                  "reading the T5557 card ID");
}

Result<Answer> Encoder::read_block(std::uint8_t block) const {
  RawReport answer{};
  return answered(kind_, protocol::read_block(kind_, block, answer), answer, protocol::command::kReadBlock,
                  "reading a block");
}

// Hands out a fixed byte sequence and does not talk to the encoder.
std::array<std::uint8_t, 8> Encoder::write_block() const { return protocol::kWriteBlockBytes; }

Result<void> Encoder::write_card(const CardImage& image) const {
  return checked(kind_, cards::write_card(kind_, cards::write_payload(image)), "writing the card");
}

Result<CardImage> Encoder::issue(const Card& card) const {
  // The validity check comes before composing, so a refused card leaves the one on the encoder
  // unwritten.
  if (auto v = check_validity(card); !v) return std::unexpected(v.error());
  const CardImage image = compose(card);
  if (auto w = write_card(image); !w) return std::unexpected(w.error());
  // The caller gets the very image that was written. Composing the same card again could draw
  // other pseudo-random bytes.
  return image;
}

Result<CardRead> Encoder::read_card() const {
  RawReport report{};
  const auto answer =
      answered(kind_, reading::read_card(kind_, report), report, protocol::command::kReadCard, "reading the card");
  if (!answer) return std::unexpected(answer.error());
  CardRead read;
  read.answer = *answer;
  read.status = read.answer[reading::kReadStatusByte];
  if (read.status != reading::kReadOk) {
    const std::string what = read.status == 0x00 ? "no card lies on it" : "it could not read the card";
    return std::unexpected(Error{KELBRA_CARD_NOT_READ,
                                 "the encoder answered but " + what + " (read status " + code_text(read.status) + ")"});
  }
  std::copy_n(read.answer.begin() + reading::kImageOffset, read.image.size(), read.image.begin());
  std::copy_n(read.answer.begin() + reading::kReportedOffset, read.serial.size(), read.serial.begin());
  return read;
}

Result<std::size_t> Encoder::download_records(const RecordCallback& on_record) const {
  std::size_t count = 0;
  const std::int32_t r = reading::download_records(
      kind_,
      [&](std::size_t index, reading::RecordBytes bytes) {
        ++count;
        return on_record(decode_record(index, bytes));
      },
      reading::Download::checked);
  if (r == kWrongAnswer)
    return std::unexpected(
        Error{r, "the " + std::string(name_of(kind_)) +
                     " encoder sent a report that is not the next opening record after " + std::to_string(count) +
                     " records, so the download stopped and records may be missing: " + std::string(kOneProgram)});
  if (r != 0) return std::unexpected(driver_error(kind_, r, "asking for the opening records"));
  return count;
}

Result<Answer> Encoder::init_card(int card_type) const {
  // The command is looked up first because it is an optional: dereferencing it below for a card
  // type without one would be undefined.
  if (!reading::init_command(card_type))
    return std::unexpected(
        refused("card type " + std::to_string(card_type) + " has no initialisation command: it is 0, 1 or 2"));
  RawReport answer{};
  return answered(kind_, reading::init_card(kind_, card_type, answer), answer, *reading::init_command(card_type),
                  "initialising the card");
}

Result<Answer> Encoder::init_card(int card_type, std::span<const std::uint8_t> data) const {
  if (!reading::init_with_data_command(card_type))
    return std::unexpected(
        refused("card type " + std::to_string(card_type) + " has no initialisation command with data: it is 0 or 1"));
  // Four and six are the accepted lengths, so five bytes are refused rather than padded or cut.
  if (data.size() != reading::kInitBytesShort && data.size() != reading::kInitBytesLong)
    return std::unexpected(
        refused("initialisation data is 4 or 6 bytes; " + std::to_string(data.size()) + " were given"));
  RawReport answer{};
  return answered(kind_, reading::init_card_with_data(kind_, card_type, data, answer), answer,
                  *reading::init_with_data_command(card_type), "initialising the card");
}

Result<std::array<std::uint8_t, 4>> Encoder::rewrite_kind(RewriteMode mode) const {
  std::optional<reading::ReportedBytes> reported;
  const std::int32_t r =
      reading::rewrite_kind(kind_, static_cast<std::int32_t>(mode), reported, reading::Rewrite::checked);
  if (r == kWrongAnswer)
    return std::unexpected(Error{
        r, "the " + std::string(name_of(kind_)) +
               " encoder's answer was not to the card read, so nothing was written: " + std::string(kOneProgram)});
  if (r == KELBRA_CARD_NOT_READ)
    return std::unexpected(Error{r,
                                 "the encoder answered but read no card (read status not 0x01), so nothing was "
                                 "written; place a card on the encoder"});
  if (r != 0) return std::unexpected(driver_error(kind_, r, reported ? "writing the card back" : "reading the card"));
  return *reported;
}

Result<void> Encoder::raw_write(std::span<const std::uint8_t> bytes) const {
  // An empty span has nothing to send and more than 64 bytes do not fit one report, so both stop
  // here.
  if (bytes.empty() || bytes.size() > kReportSize)
    return std::unexpected(refused("a raw write sends 1 to 64 bytes; " + std::to_string(bytes.size()) + " were given"));
  return checked(kind_, port::write(kind_, bytes), "sending the raw report");
}

Result<RawReport> Encoder::raw_read() const {
  // Unlike the commands above, a raw read does not compare the report with a command; the caller
  // gets the buffer as the driver left it.
  RawReport buffer = filled_report();
  if (auto r = checked(kind_, port::read(kind_, buffer), "reading a raw report"); !r) return std::unexpected(r.error());
  return buffer;
}

std::string OpeningRecord::hex() const { return hex_text(bytes); }

OpeningRecord decode_record(std::size_t index, std::span<const std::uint8_t, kRecordSize> bytes) {
  OpeningRecord rec;
  rec.index = index;
  std::copy(bytes.begin(), bytes.end(), rec.bytes.begin());
  const reading::RecordTime t = reading::record_time(bytes);
  // The time is empty when the stored digits make no real date-time; the raw bytes and the seconds
  // are kept even then.
  rec.time = api::date_time_of(t.time);
  rec.seconds = t.seconds;
  return rec;
}

}  // namespace kelbra
