// Room files: what an import reads, and refusals naming the file and line.
#include <gtest/gtest.h>

#include "desk/rooms.hpp"

namespace kelbra::desk::test {
namespace {

// Hands CSV text to parse_rooms_csv and checks either the rooms it returns or the refusal that
// takes their place. The accepting tests vary column order, quoting, line ends, encoding and
// separator. The refusing tests compare the message, which must carry the name passed as second
// argument and the line counted from 1. A table of bad texts drives one parameterised test that
// also requires the refusal to cover the whole file.
TEST(RoomsCsv, ReadsColumnsInAnyOrderWithOptionalLabels) {
  // The text starts with a byte-order mark, puts the lock before the room, capitalises "Room" and
  // leaves an empty line in the middle. That empty line must not become a third room, and the
  // quoted comma in "3, east" must not split the field.
  const auto rooms = parse_rooms_csv(
      "\xEF\xBB\xBFlock,Room,floor\r\n0101-0001,0101,1\r\n\r\n\"0103-0005\",\"0305\",\"3, east\"\r\n", "rooms.csv");
  ASSERT_TRUE(rooms.has_value()) << rooms.error().message;
  ASSERT_EQ(rooms->size(), 2u);
  EXPECT_EQ((*rooms)[1].number, "0305");
  EXPECT_EQ((*rooms)[1].lock.text(), "0103-0005");
  EXPECT_EQ((*rooms)[1].floor, "3, east");
  // With no building column in the header, the field comes back as an empty string and the import
  // still succeeds.
  EXPECT_EQ((*rooms)[1].building, "");
}

// What spreadsheets export: Windows-1252 or latin-1 text, ';' between fields
// (where the comma is the decimal mark), a UTF-8 byte-order mark.
TEST(RoomsCsv, ReadsWhatSpreadsheetsExport) {
  // A format of {} keeps the defaults, and an empty second member leaves the separator to be found
  // from the text. In SemicolonsDetected the comma in "Haus 1,5" must therefore stay part of the
  // value.
  const struct {
    std::string name, text;
    CsvFormat format;
    std::string building;
  } cases[] = {
      {"Windows1252",
       "room,lock,building\n0410,0104-0010,D\xE9pendance \x80\n",
       {util::TextEncoding::Windows1252, {}},
       "Dépendance €"},
      {"Latin1", "room,lock,building\n0410,0104-0010,D\xE9pendance\n", {util::TextEncoding::Latin1, {}}, "Dépendance"},
      {"SemicolonsDetected", "room;lock;building\n0410;0104-0010;Haus 1,5\n", {}, "Haus 1,5"},
      {"SemicolonsGiven", "room;lock;building\n0410;0104-0010;A\n", {util::TextEncoding::Utf8, ';'}, "A"},
      {"QuotedSemicolonInAHeaderOfCommas", "room,lock,\"building\"\n0410,0104-0010,\"A;B\"\n", {}, "A;B"},
      {"ByteOrderMarkWinsOverTheEncoding",
       "\xEF\xBB\xBFroom;lock;building\r\n0410;0104-0010;Dépendance\r\n",
       {util::TextEncoding::Windows1252, {}},
       "Dépendance"},
  };
  // The cases share one test, so each check prints c.name; a failed ASSERT also ends the cases
  // after it.
  for (const auto& c : cases) {
    const auto rooms = parse_rooms_csv(c.text, "rooms.csv", c.format);
    ASSERT_TRUE(rooms.has_value()) << c.name << ": " << rooms.error().message;
    ASSERT_EQ(rooms->size(), 1u) << c.name;
    EXPECT_EQ((*rooms)[0].number, "0410") << c.name;
    EXPECT_EQ((*rooms)[0].lock.text(), "0104-0010") << c.name;
    EXPECT_EQ((*rooms)[0].building, c.building) << c.name;
  }
}

TEST(RoomsCsv, TextThatIsNotInTheEncodingIsRefusedWithItsLine) {
  const auto utf8 = parse_rooms_csv("room,lock,building\n0101,0101-0001,A\n0410,0104-0010,D\xE9pendance\n", "r.csv");
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().message,
            "r.csv:3: byte 0xE9 at column 17 is not UTF-8 text; save the file as CSV UTF-8, or give its encoding "
            "(--encoding windows-1252 for most Windows spreadsheets); nothing was imported, correct the file and "
            "import it again");
  const auto cp1252 =
      parse_rooms_csv("room,lock,building\n0410,0104-0010,A\x81\n", "r.csv", {util::TextEncoding::Windows1252, {}});
  ASSERT_FALSE(cp1252);
  EXPECT_NE(cp1252.error().message.find("r.csv:2: byte 0x81 at column 17 is no character of Windows-1252"),
            std::string::npos)
      << cp1252.error().message;
}

// name becomes part of the gtest name, so it must be unique and free of spaces; says need only
// occur somewhere in the message.
struct Bad {
  std::string name, text, says;
};

class BadRooms : public ::testing::TestWithParam<Bad> {};

TEST_P(BadRooms, RefuseTheWholeFileWithItsLine) {
  const auto rooms = parse_rooms_csv(GetParam().text, "rooms.csv");
  ASSERT_FALSE(rooms.has_value());
  EXPECT_EQ(rooms.error().failure, Failure::Refused);
  EXPECT_NE(rooms.error().message.find(GetParam().says), std::string::npos) << rooms.error().message;
  EXPECT_NE(rooms.error().message.find("nothing was imported"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRooms,
    ::testing::Values(
        Bad{"UnknownColumn", "room,lock,wing\n0101,0101-0001,A\n", "rooms.csv:1: unknown column \"wing\""},
        Bad{"MissingLockColumn", "room,floor\n0101,1\n", "rooms.csv:1: the header line has no \"lock\" column"},
        Bad{"DuplicateRoom", "room,lock\n0101,0101-0001\n0102,0101-0002\n0101,0101-0003\n",
            "rooms.csv:4: room 0101 is already on line 2"},
        Bad{"DuplicateLock", "room,lock\n0101,0101-0001\n0102,0101-0001\n",
            "rooms.csv:3: lock 0101-0001 of room 0102 is already on line 2"},
        Bad{"LockTheCardCannotStore", "room,lock\n0101,0101-0001\n2001,2001-0001\n",
            "rooms.csv:3: lock \"2001-0001\" of room 2001 refused"},
        Bad{"ShortLock", "room,lock\n0101,0101\n", "rooms.csv:2: lock \"0101\" of room 0101 refused"},
        Bad{"BadRoomNumber", "room,lock\nroom 1,0101-0001\n", "rooms.csv:2: room \"room 1\" refused"},
        Bad{"FieldCount", "room,lock\n0101,0101-0001,extra\n", "rooms.csv:2: it has 3 fields where the header names 2"},
        Bad{"OpenQuote", "room,lock\n\"0101,0101-0001\n", "rooms.csv:2: a quoted field is not closed"},
        Bad{"Empty", "\n\n", "the file is empty"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbra::desk::test
