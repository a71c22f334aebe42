// The default folders follow one rule for the configuration, the desk's
// journal and the service's state: an absolute XDG variable, else the home.
#include "config/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desk/config.hpp"
#include "service/settings.hpp"

namespace kelbra::config {
namespace {

// Sets (or, for nullopt, unsets) the variables for one test and puts them back after it.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct FolderCase {
  const char* name;
  std::optional<std::string> xdg, home;
  std::string config, data, state;  // "" for none
};

class DefaultFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DefaultFolders, FollowOneRule) {
  const FolderCase& c = GetParam();
  // "/xdg" -> "/xdg/config", "relative" -> "relative/config", "" stays "".
  const auto xdg = [&c](const std::string& kind) -> std::optional<std::string> {
    if (!c.xdg) return std::nullopt;
    return c.xdg->empty() ? "" : *c.xdg + "/" + kind;
  };
  const Environment env{{"XDG_CONFIG_HOME", xdg("config")},
                        {"XDG_DATA_HOME", xdg("data")},
                        {"XDG_STATE_HOME", xdg("state")},
                        {"HOME", c.home},
                        {"KELBRA_STATE_DIR", std::nullopt}};
  EXPECT_EQ(user_folder(Folder::Config), std::filesystem::path(c.config));
  EXPECT_EQ(user_folder(Folder::Data), std::filesystem::path(c.data));
  EXPECT_EQ(user_folder(Folder::State), std::filesystem::path(c.state));

  // The desk's journal and the service's state are where the rule says.
  const auto desk = desk::parse_config("", "kelbra.toml");
  ASSERT_TRUE(desk) << desk.error().message;
  EXPECT_EQ(std::filesystem::path(desk->journal), std::filesystem::path(c.data) / "journal.sqlite");
  const auto service = service::parse_service_settings("", "kelbra.toml");
  ASSERT_TRUE(service) << service.error();
  EXPECT_EQ(service->state_dir, std::filesystem::path(c.state));
  EXPECT_EQ(desk::ConfigSources::from_environment("").user,
            c.config.empty() ? "" : (std::filesystem::path(c.config) / "kelbra.toml").string());
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DefaultFolders,
    ::testing::Values(FolderCase{"XdgAbsolute", "/xdg", "/home/desk", "/xdg/config/kelbra", "/xdg/data/kelbra",
                                 "/xdg/state/kelbra"},
                      FolderCase{"XdgRelativeIsIgnored", "relative", "/home/desk", "/home/desk/.config/kelbra",
                                 "/home/desk/.local/share/kelbra", "/home/desk/.local/state/kelbra"},
                      FolderCase{"XdgEmpty", "", "/home/desk", "/home/desk/.config/kelbra",
                                 "/home/desk/.local/share/kelbra", "/home/desk/.local/state/kelbra"},
                      FolderCase{"XdgUnset", std::nullopt, "/home/desk", "/home/desk/.config/kelbra",
                                 "/home/desk/.local/share/kelbra", "/home/desk/.local/state/kelbra"},
                      FolderCase{"NoHome", std::nullopt, std::nullopt, "", "/var/lib/kelbra", "/var/lib/kelbra"},
                      FolderCase{"RelativeHome", std::nullopt, "desk", "", "/var/lib/kelbra", "/var/lib/kelbra"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultFolders, KelbraStateDirComesFirstForTheService) {
  const Environment env{{"KELBRA_STATE_DIR", "/srv/kelbra-state"}, {"XDG_STATE_HOME", "/xdg/state"}};
  EXPECT_EQ(service::default_state_dir(), "/srv/kelbra-state");
}

}  // namespace
}  // namespace kelbra::config
