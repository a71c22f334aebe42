// The comparison of two configuration texts, section by section, for a reload.
#include "service/config_changes.hpp"

#include <set>

#include "config/section.hpp"

namespace kelbra::service {

namespace {

std::set<std::string> keys_of(const toml::table* t) {
  std::set<std::string> out;
  if (t)
    for (const auto& [key, value] : *t) out.insert(std::string(key.str()));
  return out;
}

bool same(const toml::node* a, const toml::node* b) {
  if (!a || !b) return a == b;
  return toml::node_view<const toml::node>(a) == toml::node_view<const toml::node>(b);
}

}  // namespace

std::expected<std::vector<SectionChange>, std::string> config_changes(std::string_view was, std::string_view now,
                                                                      const std::string& file) {
  const auto before = config::parse(was, file);
  if (!before) return std::unexpected(before.error());
  const auto after = config::parse(now, file);
  if (!after) return std::unexpected(after.error());
  std::set<std::string> sections = keys_of(&*before);
  sections.merge(keys_of(&*after));
  std::vector<SectionChange> out;
  for (const std::string& name : sections) {
    const toml::node* a = before->get(name);
    const toml::node* b = after->get(name);
    if (same(a, b)) continue;
    SectionChange change{name, {}};
    const toml::table* ta = a ? a->as_table() : nullptr;
    const toml::table* tb = b ? b->as_table() : nullptr;
    if (ta && tb) {
      std::set<std::string> keys = keys_of(ta);
      keys.merge(keys_of(tb));
      for (const std::string& key : keys)
        if (!same(ta->get(key), tb->get(key))) change.keys.push_back(key);
    }
    out.push_back(std::move(change));
  }
  return out;
}

}  // namespace kelbra::service
