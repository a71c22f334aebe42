// Every card builder through its export: the hex text it hands back, the
// write-card report the encoder receives, and the refusals.
#include <array>
#include <functional>
#include <string>

#include "device_test.hpp"
#include "kelbra/kelbra.h"
#include "threads.hpp"
#include "worked_values.hpp"

namespace kelbra::test {
namespace {

using Builder = std::function<int32_t(char* hex_out)>;

using namespace worked;

// build calls one export with its arguments fixed and takes only the output buffer, so a single
// test body can serve exports with quite different parameter lists.
struct ImageCase {
  const char* name;
  Builder build;
  // Pseudo-random bytes are spelled out here, in the order they are drawn. They start 29 23 BE 84
  // E1 6C D6: Emergency uses the first, CheckOut all seven, and GroupSet puts 29 23 before its two
  // arguments and BE 84 E1 after the issue time.
  std::string image_hex;  // 40 characters
};

class BuilderImages : public DeviceTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(BuilderImages, HexTextThenTheWriteReport) {
  // Seven characters more than the 41 an export writes, which are 40 digits and the terminator.
  // The spare ones keep their '#' unless something runs over.
  std::array<char, 48> out;
  out.fill('#');
  // A new thread draws its pseudo-random bytes from the start of the sequence.
  const int32_t r = on_new_thread([&] { return GetParam().build(out.data()); });
  EXPECT_EQ(r, 0);
  // Building the string from a plain pointer relies on the terminator. Without it the '#'
  // characters would join the text and the comparison would fail.
  EXPECT_EQ(std::string(out.data()), GetParam().image_hex);
  EXPECT_EQ(out[41], '#') << "wrote past the 41 bytes of hex text";
  // The expected report is rebuilt from the same hex text, so the text handed back and the bytes
  // on the wire cannot drift apart unnoticed. Device 0 shows in the trace as d12.
  EXPECT_EQ(trace(), "W d12  64  " + write_card_report(bytes_of(GetParam().image_hex)) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    WorkedImages, BuilderImages,
    ::testing::Values(
        ImageCase{"Guest", [](char* o) { return GuestCard(0, kSite, 5, 0x77, 0, 9, kBegin, kEnd, "01020304", o); },
                  "C9341678048382017765067B9E1CFDFBCCCCCCCC"},
        ImageCase{"GuestFlag", [](char* o) { return GuestCard(0, kSite, 5, 0x77, 1, 9, kBegin, kEnd, "01020304", o); },
                  "C9341678848382017765067B9E1CFDFBCCCCCCCC"},
        ImageCase{"GuestFlagLowByteOnly",
                  [](char* o) { return GuestCard(0, kSite, 5, 0x77, 0x100, 9, kBegin, kEnd, "01020304", o); },
                  "C9341678048382017765067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Guest1", [](char* o) { return GuestCard1(0, kSite, 5, 0x77, 0, 9, kBegin, kEnd, "01020304", o); },
                  "C9345678048382017765067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Guest2", [](char* o) { return GuestCard2(0, kSite, 5, 0x77, 0, 9, kBegin, kEnd, "01020304", o); },
                  "C9341678048302017765067B9E1CFDFBCCCCCCCC"},
        ImageCase{"GuestFirstField17",
                  [](char* o) { return GuestCard(0, kSite, 0x1F, 0x177, 0, 0, kEnd, kBegin, "17020304", o); },
                  "C934167804838201776F1CFDFB067B9ECCCCCCCC"},
        ImageCase{"CheckOut", [](char* o) { return CheckOutCard(0, kSite, 5, 0x77, kIssue, o); },
                  "C93416782923BE847775067B9EE16CD6CCCCCCCC"},
        ImageCase{"Group",
                  [](char* o) { return GroupCard(0, kSite, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, 0x55, o); },
                  "C9341678444355307785067B9E1CFDFBCCCCCCCC"},
        ImageCase{
            "GroupArgumentWidths",
            [](char* o) { return GroupCard(0, kSite, 0x1F, 0x77, 0, 0x1F, 0x144, kBegin, "0830", kEnd, 0x155, o); },
            "C9341678444355F0778F067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Emergency",
                  [](char* o) { return EmergencyCard(0, kSite, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, o); },
                  "C93456784443293077A5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"EmergencySite3FFF",
                  [](char* o) { return EmergencyCard(0, 0x3FFF, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, o); },
                  "C9007FFF4443293077A5067B9E1CFDFBCCCCCCCC"},
        // The mark on byte 2 is a plain 8-bit addition for a negative site code.
        ImageCase{"EmergencySiteMinus70000",
                  [](char* o) { return EmergencyCard(0, -70000, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, o); },
                  "C9FF2F904443293077A5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Guest1SiteMinus1",
                  [](char* o) { return GuestCard1(0, -1, 5, 0x77, 0, 9, kBegin, kEnd, "01020304", o); },
                  "C90040FF048382017765067B9E1CFDFBCCCCCCCC"},
        ImageCase{"MasterFlagInvertsBit7",
                  [](char* o) { return MasterCard(0, kSite, 5, 0x77, 1, 3, 0xC4, kBegin, "0830", kEnd, o); },
                  "C93416784443293077B5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Master", [](char* o) { return MasterCard(0, kSite, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, o); },
                  "C93416784443293077B5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Building",
                  [](char* o) { return BuildingCard(0, kSite, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, "07", o); },
                  "C93416784443293777C5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Building16",
                  [](char* o) { return BuildingCard(0, kSite, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, "16", o); },
                  "C93416784443293077C5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Building31",
                  [](char* o) { return BuildingCard(0, kSite, 5, 0x77, 0, 0xF, 0x44, kBegin, "0830", kEnd, "31", o); },
                  "C9341678444329FF77C5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Floor",
                  [](char* o) { return FloorCard(0, kSite, 5, 0x77, 0, 3, 0x44, kBegin, "0830", kEnd, "0709", o); },
                  "C93416784443093777D5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Floor1799",
                  [](char* o) { return FloorCard(0, kSite, 5, 0x77, 0, 3, 0x44, kBegin, "2359", kEnd, "1799", o); },
                  "C934167844BD633177D5067B9E1CFDFBCCCCCCCC"},
        ImageCase{"Reset", [](char* o) { return ResetCard(0, kSite, 5, 0x77, 0x111, 0x122, kIssue, o); },
                  "C9341678E98711227705067B9E2923BECCCCCCCC"},
        ImageCase{"ResetSiteMinus1", [](char* o) { return ResetCard(0, -1, 5, 0x77, 0x11, 0x22, kIssue, o); },
                  "C90000FFFF0011227705067B9E2923BECCCCCCCC"},
        ImageCase{"ResetSiteMinus70000", [](char* o) { return ResetCard(0, -70000, 5, 0x77, 0x11, 0x22, kIssue, o); },
                  "C9FFEF90106F11227705067B9E2923BECCCCCCCC"},
        ImageCase{"ResetSite3FFFMatchesClose", [](char* o) { return ResetCard(0, 0x3FFF, 5, 0x77, 0, 0, kIssue, o); },
                  "C9003FFFC00000007705067B9E2923BECCCCCCCC"},
        ImageCase{"Close", [](char* o) { return CloseCard(0, kSite, 5, 0x77, kIssue, o); },
                  "C9343FFFE98700007705067B9E2923BECCCCCCCC"},
        ImageCase{"CloseSiteMinus1", [](char* o) { return CloseCard(0, -1, 5, 0x77, kIssue, o); },
                  "C9003FFFFF0000007705067B9E2923BECCCCCCCC"},
        ImageCase{"CloseSiteMinus70000", [](char* o) { return CloseCard(0, -70000, 5, 0x77, kIssue, o); },
                  "C9FF3FFF106F00007705067B9E2923BECCCCCCCC"},
        ImageCase{"Record", [](char* o) { return RecordCard(0, kSite, 5, 0x77, 0x11, kIssue, o); },
                  "C93416782923BE117715067B9E84E16CCCCCCCCC"},
        ImageCase{"RecordLowByte", [](char* o) { return RecordCard(0, kSite, 5, 0x77, 0x1FF, kIssue, o); },
                  "C93416782923BEFF7715067B9E84E16CCCCCCCCC"},
        ImageCase{"RoomSet", [](char* o) { return RoomSetCard(0, kSite, 5, 0x77, 3, kIssue, "01020304", o); },
                  "C9341678040302317725067B9E2923BECCCCCCCC"},
        ImageCase{"RoomSetWide", [](char* o) { return RoomSetCard(0, kSite, 5, 0x77, 0x1F, kIssue, "99999999", o); },
                  "C9341678636363F37725067B9E2923BECCCCCCCC"},
        ImageCase{"RoomSetFirstField17",
                  [](char* o) { return RoomSetCard(0, kSite, 5, 0x77, 3, kIssue, "17020304", o); },
                  "C9341678040302317725067B9E2923BECCCCCCCC"},
        ImageCase{"TimeSet", [](char* o) { return TimeSetCard(0, kSite, 5, 0x77, 11, kIssue, o); },
                  "C93416782923BE847735067B9E03E16CCCCCCCCC"},
        ImageCase{"TimeSetWeekDayMinus1", [](char* o) { return TimeSetCard(0, kSite, 5, 0x77, -1, kIssue, o); },
                  "C93416782923BE847735067B9E07E16CCCCCCCCC"},
        ImageCase{"TimeSetWeekDay0x108", [](char* o) { return TimeSetCard(0, kSite, 5, 0x77, 0x108, kIssue, o); },
                  "C93416782923BE847735067B9E00E16CCCCCCCCC"},
        ImageCase{
            "Limit",
            [](char* o) { return LimitCard(0, kSite, 5, 0x77, kIssue, reinterpret_cast<const uint8_t*>("WXYZ"), o); },
            "C93416785758595A7745067B9E2923BECCCCCCCC"},
        ImageCase{"LimitKeepsAZeroByte",
                  [](char* o) {
                    const uint8_t limit[4] = {0x00, 0x30, 0x00, 0x32};
                    return LimitCard(0, kSite, 5, 0x77, kIssue, limit, o);
                  },
                  "C9341678003000327745067B9E2923BECCCCCCCC"},
        ImageCase{"GroupSet", [](char* o) { return GroupSetCard(0, kSite, 5, 0x77, kIssue, 0x11, 0x22, o); },
                  "C9341678292311227755067B9EBE84E1CCCCCCCC"},
        ImageCase{"GroupSetLowBytes", [](char* o) { return GroupSetCard(0, kSite, 5, 0x77, kIssue, 0x1FF, 0x100, o); },
                  "C93416782923FF007755067B9EBE84E1CCCCCCCC"},
        ImageCase{"Erase", [](char* o) { return CardErase(0, kSite, o); }, "C9341678FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        ImageCase{"EraseSiteMinus1", [](char* o) { return CardErase(0, -1, o); },
                  "C90000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}),
    [](const auto& info) { return info.param.name; });

class BuilderDevice : public DeviceTest {};

TEST_F(BuilderDevice, WorkedCheckBytes) {
  // Exactly the size an export needs, 40 digits and the terminator.
  std::array<char, 41> out{};
  ASSERT_EQ(GuestCard(0, kSite, 5, 0x77, 0, 9, kBegin, kEnd, "01020304", out.data()), 0);
  // Reuses the buffer, since this test looks at the reports and not at the text. Device 1 is the
  // d12c.
  ASSERT_EQ(CardErase(1, kSite, out.data()), 0);
  const auto writes = fake().writes();
  // An ASSERT, because the lines below index both reports.
  ASSERT_EQ(writes.size(), 2u);
  // The check byte follows three command bytes and 32 image bytes, hence index 35. The two cards
  // differ in content and so have different check bytes.
  EXPECT_EQ(writes[0][35], 0x1B);
  EXPECT_EQ(writes[1][35], 0xF4);
  // Skips the first line of the trace and looks at the start of the second, which belongs to the
  // erase card sent to device 1.
  EXPECT_EQ(trace().substr(trace().find('\n') + 1, 6), "W d12c");
}

TEST_F(BuilderDevice, FailedWriteStillLeavesTheHexText) {
  // Set before the call, so the driver refuses the report after the image has been composed.
  fake().write_result = 0x1F;
  std::array<char, 41> out{};
  // The export returns the driver's number as it is, which lets a caller tell it from
  // KELBRA_INVALID_ARGUMENT.
  EXPECT_EQ(GuestCard(0, kSite, 5, 0x77, 0, 9, kBegin, kEnd, "01020304", out.data()), 0x1F);
  // The text describes the card that was meant to be written, so callers have to go by the return
  // value and not by a filled buffer.
  EXPECT_EQ(std::string(out.data()), "C9341678048382017765067B9E1CFDFBCCCCCCCC");
}

TEST_F(BuilderDevice, WriteCardSendsTheCallersThirtyTwoBytesAsTheyAre) {
  std::array<uint8_t, 32> image;
  // Multiples of seven up to 217 fit in a byte and are all different, so a byte that is dropped,
  // swapped or replaced by filler shows in the report. The first is 0 and not the image marker C9,
  // which WriteCard therefore does not insist on.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  // Only the low byte of the device number counts: 0x101 selects device 1, the d12c.
  EXPECT_EQ(WriteCard(0x101, image.data()), 0);
  // All 32 bytes are the caller's here, including the twelve that the card builders fill with CC.
  EXPECT_EQ(trace(), "W d12c 64  " + write_card_report({image.begin(), image.end()}) + "\n");
}

// Texts that end before their fixed length would be read past their end.
struct RefusalCase {
  const char* name;
  Builder build;
};
class BuilderRefusals : public DeviceTest, public ::testing::WithParamInterface<RefusalCase> {};
TEST_P(BuilderRefusals, RefuseWithoutWritingOrSending) {
  std::array<char, 48> out;
  out.fill('#');
  EXPECT_EQ(GetParam().build(out.data()), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(48, '#'));
  EXPECT_EQ(fake().transfers(), 0);
}
INSTANTIATE_TEST_SUITE_P(
    ShortOrMissingText, BuilderRefusals,
    ::testing::Values(
        RefusalCase{"GuestShortBegin",
                    [](char* o) { return GuestCard(0, kSite, 5, 1, 0, 0, "250615143", kEnd, "01020304", o); }},
        RefusalCase{"GuestShortEnd",
                    [](char* o) { return GuestCard1(0, kSite, 5, 1, 0, 0, kBegin, "", "01020304", o); }},
        RefusalCase{"GuestShortLock",
                    [](char* o) { return GuestCard2(0, kSite, 5, 1, 0, 0, kBegin, kEnd, "0102030", o); }},
        RefusalCase{"GuestNullLock", [](char* o) { return GuestCard(0, kSite, 5, 1, 0, 0, kBegin, kEnd, nullptr, o); }},
        RefusalCase{"GuestNullOut",
                    [](char*) { return GuestCard(0, kSite, 5, 1, 0, 0, kBegin, kEnd, "01020304", nullptr); }},
        RefusalCase{"CheckOutShort", [](char* o) { return CheckOutCard(0, kSite, 5, 1, "25061514", o); }},
        RefusalCase{"StaffShortTimeOfDay",
                    [](char* o) { return GroupCard(0, kSite, 5, 1, 0, 0, 0, kBegin, "083", kEnd, 0, o); }},
        RefusalCase{"StaffShortEnd",
                    [](char* o) { return MasterCard(0, kSite, 5, 1, 0, 0, 0, kBegin, "0830", "2", o); }},
        RefusalCase{"BuildingShort",
                    [](char* o) { return BuildingCard(0, kSite, 5, 1, 0, 0, 0, kBegin, "0830", kEnd, "7", o); }},
        RefusalCase{"BuildingNull",
                    [](char* o) { return BuildingCard(0, kSite, 5, 1, 0, 0, 0, kBegin, "0830", kEnd, nullptr, o); }},
        RefusalCase{"FloorShort",
                    [](char* o) { return FloorCard(0, kSite, 5, 1, 0, 0, 0, kBegin, "0830", kEnd, "070", o); }},
        RefusalCase{"RoomSetShortLock", [](char* o) { return RoomSetCard(0, kSite, 5, 1, 0, kIssue, "0102", o); }},
        RefusalCase{"LimitNullBytes", [](char* o) { return LimitCard(0, kSite, 5, 1, kIssue, nullptr, o); }},
        RefusalCase{"EraseNullOut", [](char*) { return CardErase(0, kSite, nullptr); }},
        RefusalCase{"WriteCardNull", [](char*) { return WriteCard(0, nullptr); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbra::test
