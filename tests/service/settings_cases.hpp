// What each settings section's test checks alike: a file without the section
// leaves its front end off, and a bad file is refused with the whole message.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kelbra::service::testing {

struct Refusal {
  const char* name;  // the test's name
  std::string text;  // the configuration file, read as "kelbra.toml"
  std::string says;  // the whole message, less the ending every refusal of the file has
};

inline std::string refusal_name(const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; }

// parse(text, source) -> std::expected<std::optional<Settings>, std::string>
template <typename Parse>
void expect_off_without_section(Parse parse) {
  const auto s = parse("[service]\nport = 8717\n", "kelbra.toml");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(*s);
}

template <typename Parse>
void expect_refused(Parse parse, const Refusal& r) {
  const auto s = parse(r.text, "kelbra.toml");
  ASSERT_FALSE(s) << r.text;
  EXPECT_EQ(s.error(), r.says + "; correct the file and start again");
}

}  // namespace kelbra::service::testing
