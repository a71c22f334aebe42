// Every JSON text the service writes: a string that is not UTF-8 is written
// with U+FFFD for each bad byte instead of throwing where it is written.
#include <gtest/gtest.h>

#include "service/http/api.hpp"
#include "service/json.hpp"

namespace kelbra::service {
namespace {

TEST(JsonText, ReplacesBadBytesInsteadOfThrowing) {
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
    bool bad = true;
  } cases[] = {
      {"\xff", replacement},
      {"D\xe9pendance", "D" + replacement + "pendance"},
      {"R\xc3\xa9s", "R\xc3\xa9s", false},  // UTF-8 stays as it is
      {"cut \xe2\x82", "cut " + replacement},
  };
  for (const Case& c : cases) {
    const Json j = {{"message", c.in}};
    if (c.bad) {
      EXPECT_THROW((void)j.dump(), nlohmann::json::type_error) << "the plain dump throws, the service's must not";
    }
    EXPECT_EQ(json_text(j), R"({"message":")" + c.out + R"("})") << c.out;
    // What is written reads back.
    EXPECT_EQ(Json::parse(json_text(j))["message"], c.out);
  }
  EXPECT_EQ(json_text(Json{{"a", 1}}, 1), "{\n \"a\": 1\n}");
  EXPECT_EQ(json_text(nlohmann::json{{"m", "\xff"}}), R"({"m":")" + replacement + R"("})");
}

TEST(JsonText, AnErrorAnswerQuotingABadByteIsValidJson) {
  const http::Response r = http::error_response(421, "misdirected", "Host", "no host \"\xff\"");
  const Json body = Json::parse(r.body);
  EXPECT_EQ(body["error"]["message"], "no host \"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace kelbra::service
