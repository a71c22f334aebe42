// Encoder against the fake encoder: what reaches the wire, and the sentences
// a failure is reported with.
#include <functional>
#include <string>
#include <string_view>

#include "device_test.hpp"
#include "kelbra/kelbra.hpp"

namespace kelbra::test {
namespace {

// Both encoders talk to the one fake that DeviceTest provides. A test queues the answers first,
// then makes the call, then looks at the result, the bytes written or the number of transfers.
// Queued answers are handed out in order, so scripting order is part of each multi-answer test.
class EncoderTest : public DeviceTest {
 protected:
  Encoder d12c{EncoderKind::D12C};
  Encoder d12{EncoderKind::D12};
};

// Same fields as the Guest entry of the worked cards, so the image is
// C9341678048382017765067B9E1CFDFBCCCCCCCC.
GuestCard guest() {
  return {{SiteCode::make(0x341678).value(), CardSequence::make(5).value(), 0x77},
          GuestVariant::Guest,
          false,
          DateTime::parse("2506151430").value(),
          DateTime::parse("2612312359").value(),
          LockNumber::parse("01020304").value()};
}

TEST_F(EncoderTest, IssueWritesTheComposedImage) {
  const auto image = d12c.issue(guest());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(hex_text(*image), "C9341678048382017765067B9E1CFDFBCCCCCCCC");
  // The report is 64 bytes: three command bytes, 32 image bytes, the check byte 1B at index 35 and
  // 28 bytes of filler. The card image has only 20 bytes, so CC×16 is its own last four followed
  // by twelve that pad it to 32.
  EXPECT_EQ(trace(), "W d12c 64  AA 21 EC C9 34 16 78 04 83 82 01 77 65 06 7B 9E 1C FD FB CC×16 1B CC×28\n");
}

TEST_F(EncoderTest, ADriverFailureIsNamedWithTheDriverAndTheStep) {
  // The driver's number has to come through unchanged, both as the error code and inside the
  // sentence.
  fake().write_result = 7;
  const auto image = d12c.issue(guest());
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().code, 7);
  EXPECT_EQ(image.error().message, "the d12c driver reported error 7 while writing the card");
}

TEST_F(EncoderTest, ReadCardHandsBackTheImageAndSerial) {
  // Layout of a card answer: AA and the command code, the read status at index 2, the image at 3
  // to 22, five bytes that are zero here, and the serial at 28 to 31.
  fake().script_read(answer("AA E4 01 C9341678048382017765067B9E1CFDFBCCCCCCCC 00 00 00 00 00 11 22 33 44"));
  const auto read = d12c.read_card();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->status, 0x01);
  EXPECT_EQ(hex_text(read->image), "C9341678048382017765067B9E1CFDFBCCCCCCCC");
  EXPECT_EQ(hex_text(read->serial), "11223344");
  EXPECT_EQ(read->data_string().substr(0, 6), "AAE401");
  // 72 digits are 36 bytes, so the data string leaves out the rest of the 64-byte report.
  EXPECT_EQ(read->data_string().size(), 72u);
}

struct StatusCase {
  std::uint8_t status;
  std::string message;
};

// EncoderTest is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ReadStatus : public EncoderTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReadStatus, ACardThatWasNotReadIsAnError) {
  // The command code is right and the driver succeeds, so the status byte alone turns this answer
  // into an error.
  fake().script_read(answer("AA E4 " + hex({GetParam().status})));
  const auto read = d12c.read_card();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, KELBRA_CARD_NOT_READ);
  EXPECT_EQ(read.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ReadStatus,
    ::testing::Values(StatusCase{0x00, "the encoder answered but no card lies on it (read status 0x00)"},
                      StatusCase{0x21, "the encoder answered but it could not read the card (read status 0x21)"}));

TEST_F(EncoderTest, AFailedAnswerReadIsTheDriversError) {
  // A failure of the driver itself keeps the driver's number, unlike an answer with a bad status,
  // which gives KELBRA_CARD_NOT_READ.
  fake().script_failed_read(1001);
  const auto read = d12c.read_card();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "the d12c driver reported error 1001 while reading the card");
}

// One record report: mark, opening time 25-06-15 14:30, 46 seconds, sequence.
std::vector<std::uint8_t> record(std::uint8_t sequence) {
  // After the mark 55 01 02 03 come the time 06 7B 9E and the seconds in steps of two: 0x17 is 23,
  // which reads back as 46.
  auto r = answer("55 01 02 03 06 7B 9E 17");
  // The sequence number sits at index 36, just past the 36 bytes that other answers are cut to, so
  // a download has to look at more of the report than they do.
  r[36] = sequence;
  return r;
}

TEST_F(EncoderTest, TheRecordCallbackSeesEachRecordAndCanStop) {
  for (std::uint8_t i = 0; i < 3; ++i) fake().script_read(record(i));
  std::vector<OpeningRecord> seen;
  // The callback's return value decides whether to go on: true after the first record, false after
  // the second. The record it stops at still counts, hence a count of 2.
  const auto count = d12c.download_records([&](const OpeningRecord& r) {
    seen.push_back(r);
    return seen.size() < 2;
  });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].index, 1u);
  ASSERT_TRUE(seen[1].time.has_value());
  EXPECT_EQ(seen[1].time->text(), "2025-06-15 14:30");
  EXPECT_EQ(seen[1].seconds, 46);
  EXPECT_EQ(seen[1].hex().substr(0, 16), "55010203067B9E17");
  // Stopped after the second record: the third was never read.
  EXPECT_EQ(fake().transfers(), 3);
}

TEST_F(EncoderTest, RewriteKindNeedsACard) {
  fake().script_read(answer("AA E4 00"));
  const auto r = d12c.rewrite_kind(RewriteMode::ToGuest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, KELBRA_CARD_NOT_READ);
  EXPECT_NE(r.error().message.find("nothing was written"), std::string::npos);
  EXPECT_EQ(fake().writes().size(), 1u);  // the read-card request only
}

TEST_F(EncoderTest, RewriteKindToGuestWritesTheCardBack) {
  // Image byte 9 is 75 here: kind 7, a check-out card, with sequence 5.
  fake().script_read(answer("AA E4 01 C9341678048382017775067B9E1CFDFBCCCCCCCC 00 00 00 00 00 11 22 33 44"));
  const auto r = d12c.rewrite_kind(RewriteMode::ToGuest);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The caller gets the card's serial back, not the rewritten image.
  EXPECT_EQ(hex_text(*r), "11223344");
  ASSERT_EQ(fake().writes().size(), 2u);
  // The image starts after three command bytes, so this is image byte 9. Its high nibble goes from
  // 7 to 6 and the sequence 5 stays, turning 75 into 65.
  EXPECT_EQ(fake().writes()[1][3 + 9], 0x65);
}

TEST_F(EncoderTest, RefusedArgumentsReachNoDriver) {
  // A report has 64 bytes, so 65 are too many, and an empty one is refused as well. For init_card,
  // 3 is no accepted first argument, five data bytes are refused with 0, and four data bytes,
  // which are accepted with 1, are refused with 2.
  EXPECT_EQ(d12.raw_write(std::vector<std::uint8_t>(65, 0)).error().code, KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(d12.raw_write({}).error().code, KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(d12.write_e2(0, std::vector<std::uint8_t>(60, 0)).error().code, KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(d12.init_card(3).error().code, KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(d12.init_card(0, std::vector<std::uint8_t>(5, 0)).error().code, KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(d12.init_card(2, std::vector<std::uint8_t>(4, 0)).error().code, KELBRA_INVALID_ARGUMENT);
  // No transfer at all shows that the arguments are checked before the driver is called.
  EXPECT_EQ(fake().transfers(), 0);
}

TEST_F(EncoderTest, AnswersAreTheirFirst36Bytes) {
  // The first report is only an acknowledgement, with 06 as its third byte. read_rid() has to read
  // past it and return the second one.
  fake().script_read(answer("AA 1D 06"));
  fake().script_read(answer("AA 1D 01 DE AD BE EF"));
  const auto rid = d12.read_rid();
  ASSERT_TRUE(rid.has_value()) << rid.error().message;
  EXPECT_EQ(hex_text(*rid).substr(0, 14), "AA1D01DEADBEEF");
  EXPECT_EQ(hex_text(*rid).size(), 72u);
}

// Another program's E2 read beside ours: its answer arrives in place of ours.
constexpr std::string_view kE2Answer = "AA 47 01 C9341678048382017765067B9E1CFDFBCCCCCCCC 00 00 00 00 00 11 22 33 44";

TEST_F(EncoderTest, AnAnswerToAnotherCommandIsNoCardRead) {
  // Apart from the command code 47 this is a perfect card answer, with a good status, image and
  // serial. Without the check of byte 1 it would pass as the card that was asked for.
  fake().script_read(answer(std::string(kE2Answer)));
  const auto read = d12c.read_card();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, kWrongAnswer);
  EXPECT_EQ(read.error().message,
            "the d12c encoder answered command 0x47 while reading the card (command 0xE4), so its answer was not "
            "used: another program is talking to this encoder. One encoder serves one program at a time: close the "
            "other program (or share the encoder through the key service) and try again");
}

// The calls take different arguments, so each is wrapped to take just the encoder. right_code is
// the command code, as two hex digits, that its answer must carry.
struct AnswerCase {
  std::string name;
  std::function<Result<Answer>(const Encoder&)> call;
  std::string right_code;
};

class EveryAnswer : public EncoderTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EveryAnswer, IsCheckedForItsCommandCode) {
  // The same call is made twice, first with a foreign code and then with its own. The reset in
  // between gives the second call a fresh fake.
  fake().script_read(answer("AA 47 01"));
  const auto wrong = GetParam().call(d12c);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, kWrongAnswer);
  fake().reset();
  fake().script_read(answer("AA " + GetParam().right_code + " 01"));
  const auto right = GetParam().call(d12c);
  EXPECT_TRUE(right.has_value()) << right.error().message;
}

// init_card() uses a different command for each way of calling it: 96 for 0, 56 for 2 and 49 when
// data is given, so each has its own entry.
INSTANTIATE_TEST_SUITE_P(
    Commands, EveryAnswer,
    ::testing::Values(AnswerCase{"rid", [](const Encoder& e) { return e.read_rid(); }, "1D"},
                      AnswerCase{"t5557", [](const Encoder& e) { return e.read_t5557_id(); }, "50"},
                      AnswerCase{"block", [](const Encoder& e) { return e.read_block(1); }, "44"},
                      AnswerCase{"init0", [](const Encoder& e) { return e.init_card(0); }, "96"},
                      AnswerCase{"init2", [](const Encoder& e) { return e.init_card(2); }, "56"},
                      AnswerCase{"init_data",
                                 [](const Encoder& e) { return e.init_card(1, std::vector<std::uint8_t>(4, 0)); },
                                 "49"}),
    [](const auto& info) { return info.param.name; });

TEST_F(EncoderTest, E2ReadIsCheckedToo) {
  // The mirror image of the card-read test: E4 is right for read_card() but wrong for an E2 read,
  // whose answers carry 47.
  fake().script_read(answer("AA E4 01"));
  EXPECT_EQ(d12c.read_e2(0).error().code, kWrongAnswer);
}

TEST_F(EncoderTest, RewriteKindWritesNothingBackFromAnotherCommandsAnswer) {
  // The rewrite sends back the image it has just read. If the code were checked after that step,
  // another program's data would land on the card.
  fake().script_read(answer(std::string(kE2Answer)));
  const auto r = d12c.rewrite_kind(RewriteMode::ToGuest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kWrongAnswer);
  EXPECT_NE(r.error().message.find("nothing was written"), std::string::npos);
  EXPECT_EQ(fake().writes().size(), 1u);  // the read-card request only
}

TEST_F(EncoderTest, ADownloadStopsAtAReportOfAnotherCommand) {
  // The foreign report lies between two good ones. The record before it has already reached the
  // callback, and the one after it must not.
  fake().script_read(record(0));
  fake().script_read(answer("AA 47 01"));
  fake().script_read(record(1));
  std::size_t seen = 0;
  // ++seen != 0 is true for each record here, so the callback counts without stopping the
  // download.
  const auto count = d12c.download_records([&](const OpeningRecord&) { return ++seen != 0; });
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().code, kWrongAnswer);
  EXPECT_NE(count.error().message.find("after 1 records"), std::string::npos);
  EXPECT_EQ(seen, 1u);
}

TEST_F(EncoderTest, ADownloadStopsAtARecordOutOfSequence) {
  // Another program's read took record 1.
  fake().script_read(record(0));
  // Its code and form are right, so only the jump of the sequence from 0 to 2 reveals that a
  // record is lacking.
  fake().script_read(record(2));
  const auto count = d12.download_records([](const OpeningRecord&) { return true; });
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().code, kWrongAnswer);
}

TEST_F(EncoderTest, ADownloadAcceptsTheEncodersOwnAnswerAndEndsWhenNothingComes) {
  fake().script_read(answer("AA 82 06"));  // the D12's acknowledgement
  fake().script_read(record(0));
  fake().script_read(record(1));
  // Once the queue is empty, reads fail with 1001. After records have arrived this marks the end
  // of the download, whereas the same number during a card read is an error.
  fake().unscripted_read_result = 1001;
  const auto count = d12.download_records([](const OpeningRecord&) { return true; });
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 2u);
}

TEST_F(EncoderTest, RawReadReturnsTheWholeReport) {
  // No AA and no command code: raw_read() hands over the bytes without checking them, up to the
  // last one at index 63.
  fake().script_read(answer("01 02"));
  const auto r = d12.raw_read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[1], 0x02);
  EXPECT_EQ((*r)[63], 0xCC);
}

}  // namespace
}  // namespace kelbra::test

namespace kelbra::test {
namespace {

TEST_F(EncoderTest, IssueRefusesAnEndBeforeItsBeginAndSendsNothing) {
  GuestCard reversed = guest();
  // The card now begins in 2026 and ends in 2025. The refusal belongs to the typed API; the
  // GuestCard export takes reversed times and writes them.
  std::swap(reversed.begin, reversed.end);
  const auto image = d12c.issue(reversed);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().code, KELBRA_INVALID_ARGUMENT);
  EXPECT_NE(image.error().message.find("lies before the begin"), std::string::npos) << image.error().message;
  EXPECT_EQ(fake().transfers(), 0);
}

// Staff cards such as Master have a begin and an end, while the close card has neither, so
// validity_of() returns nothing for it and check_validity() lets it pass at whatever time is
// given.
TEST(Validity, OnlyKindsWithAValidityAreChecked) {
  const auto t = [](const char* text) { return DateTime::parse(text).value(); };
  StaffFields staff;
  staff.begin = t("2030-01-01T00:00");
  staff.end = t("2030-12-31T00:00");
  const MasterCard master{{}, staff};
  ASSERT_TRUE(validity_of(master).has_value());
  EXPECT_EQ(validity_of(master)->end, t("2030-12-31T00:00"));
  EXPECT_TRUE(check_validity(master, t("2030-06-01T00:00")).has_value());
  // The end is exclusive: a card whose end equals the time given is refused, although its begin is
  // long past.
  EXPECT_EQ(check_validity(master, t("2030-12-31T00:00")).error().code, KELBRA_INVALID_ARGUMENT);  // ends now
  EXPECT_FALSE(validity_of(CloseCard{}).has_value());
  EXPECT_TRUE(check_validity(CloseCard{}, t("2039-12-31T23:59")).has_value());
}

}  // namespace
}  // namespace kelbra::test
