#include "util/json_keys.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelbra::util {
namespace {

TEST(JsonKeys, NamesTheFirstKeyGivenTwiceInOneObjectAtAnyDepth) {
  const struct {
    const char* text;
    const char* duplicate;
  } cases[] = {
      {R"({"nights": 2, "nights": 300})", "nights"},
      {R"({"params": {"room": "0305", "nights": 2, "nights": 300}})", "params.nights"},
      {R"({"a": [{"b": 1}, {"b": 1, "c": {"d": 1, "d": 2}}]})", "a.c.d"},
      {R"({"a": 1, "b": {"a": 1}, "c": [{"a": 1}, {"a": 2}]})", ""},  // one each per object
      {R"([1, {"x": 1}, {"x": 2}])", ""},
      {R"({"x": {"y": 1}, "x": 2})", "x"},
  };
  for (const auto& c : cases) {
    std::string duplicate = "stale";
    const auto j = parse_json_once_each<nlohmann::ordered_json>(c.text, duplicate);
    EXPECT_FALSE(j.is_discarded()) << c.text;
    EXPECT_EQ(duplicate, c.duplicate) << c.text;
  }
  std::string duplicate;
  EXPECT_TRUE(parse_json_once_each<nlohmann::json>(R"({"a": )", duplicate).is_discarded());
}

}  // namespace
}  // namespace kelbra::util
