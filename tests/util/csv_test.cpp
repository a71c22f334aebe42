// The tool's CSV cells against the table the web desk's export is checked with.
#include "util/csv.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kelbra::util {
namespace {

TEST(CsvCell, FollowsTheTableTheWebDeskFollows) {
  std::ifstream in(KELBRA_CSV_CELLS);
  ASSERT_TRUE(in) << KELBRA_CSV_CELLS;
  const auto table = nlohmann::json::parse(in);
  ASSERT_FALSE(table["cells"].empty());
  for (const auto& c : table["cells"]) {
    const std::string value = c[0], cell = c[1];
    EXPECT_EQ(csv_cell(value), cell) << value;
  }
}

TEST(CsvLine, JoinsCellsAndEndsWithCrLf) {
  EXPECT_EQ(csv_line({"1", "=cmd", "a,b", ""}), "1,'=cmd,\"a,b\",\r\n");
  EXPECT_EQ(csv_line({}), "\r\n");
}

}  // namespace
}  // namespace kelbra::util
