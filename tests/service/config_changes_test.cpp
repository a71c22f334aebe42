// What a reload finds changed in the configuration file, section by section.
#include <gtest/gtest.h>

#include "service/config_changes.hpp"

namespace kelbra::service {
namespace {

TEST(ConfigChangesTest, EachSectionThatDiffersWithTheKeysThatDo) {
  const char* was =
      "[service]\nport = 8717\nqueue_limit = 8\n[fias]\nport = 5010\nrole = 'server'\n[hotel]\nsite = 1\n";
  const struct {
    const char* now;
    std::vector<SectionChange> changes;
  } cases[] = {
      // Comments, order and spacing are no change.
      {"# a comment\n[hotel]\nsite = 1\n[fias]\nrole = \"server\"\nport=5010\n[service]\nqueue_limit = 8\nport = "
       "8717\n",
       {}},
      {"[service]\nport = 8717\nqueue_limit = 9\n[fias]\nport = 5011\nrole = 'server'\n[hotel]\nsite = 1\n",
       {{"fias", {"port"}}, {"service", {"queue_limit"}}}},
      // A key added and one dropped; a section dropped and one added.
      {"[service]\nport = 8717\nthreads = 4\n[mqtt]\nhost = 'b'\n[hotel]\nsite = 1\n",
       {{"fias", {}}, {"mqtt", {}}, {"service", {"queue_limit", "threads"}}}},
      // 8717 and 8717.0 are values of two types.
      {"[service]\nport = 8717.0\nqueue_limit = 8\n[fias]\nport = 5010\nrole = 'server'\n[hotel]\nsite = 1\n",
       {{"service", {"port"}}}},
  };
  for (const auto& c : cases) {
    const auto got = config_changes(was, c.now, "kelbra.toml");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), c.changes.size()) << c.now;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].section, c.changes[i].section) << c.now;
      EXPECT_EQ((*got)[i].keys, c.changes[i].keys) << c.now;
    }
  }
}

TEST(ConfigChangesTest, TextThatIsNoTomlIsRefusedWithItsLine) {
  const auto got = config_changes("[service]\n", "[service]\nport = 1\n[fias\n", "kelbra.toml");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("kelbra.toml:3: not valid TOML"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace kelbra::service
