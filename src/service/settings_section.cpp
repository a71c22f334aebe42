/*
 * Reads one named table of a TOML text through typed getters and reports where each shown value
 * was set. read_settings_section parses the text, wraps the table in a SettingsSection and passes
 * it to the caller's reader. Getters return nothing for an absent key and throw SettingsRefusal
 * for an unfit one; the same function catches that and returns its message. The section only
 * refers to the parsed table, so it must not be kept after the reader returns.
 */
#include "service/settings_section.hpp"

#include <fstream>
#include <sstream>

namespace kelbra::service {

namespace {

std::string line_of(const std::string& source, const toml::node& n) {
  return source + ":" + std::to_string(n.source().begin.line) + ": ";
}

}  // namespace

// The table is held by reference and must outlive this object; name and source are copied.
SettingsSection::SettingsSection(const toml::table& table, std::string_view name, std::string source)
    : table_(table), name_(name), source_(std::move(source)) {}

std::string SettingsSection::at(std::string_view key) const {
  const toml::node* n = table_.get(key);
  // An absent key has no line of its own, so the section's table supplies one.
  return at(n ? *n : table_, key);
}

std::string SettingsSection::at(const toml::node& node, std::string_view key) const {
  return line_of(source_, node) + name_ + "." + std::string(key);
}

// rest is appended as it stands, so it must bring its own leading space or colon.
void SettingsSection::refuse(std::string_view key, std::string_view rest) const {
  throw SettingsRefusal{at(key) + std::string(rest)};
}

std::optional<std::int64_t> SettingsSection::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  const auto v = n->value<std::int64_t>();
  // value() in toml++ can convert from other types, so is_integer is needed to keep out 8717.0
  // where 8717 is meant. Both bounds are inclusive.
  if (!n->is_integer() || !v || *v < min || *v > max)
    refuse(key, " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return *v;
}

std::optional<std::string> SettingsSection::text(std::string_view key) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  if (!n->is_string()) refuse(key, " must be a text in quotes");
  return *n->value<std::string>();
}

std::optional<std::string> SettingsSection::filled_text(std::string_view key) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  // The type test comes first, so the text is looked at only when there is one.
  if (!n->is_string() || n->value<std::string>()->empty()) refuse(key, " must be a text that is not empty");
  return *n->value<std::string>();
}

std::optional<bool> SettingsSection::boolean(std::string_view key) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  if (!n->is_boolean()) refuse(key, " must be true or false");
  return *n->value<bool>();
}

// One item of another type refuses the whole list. An empty list comes back as an empty vector,
// which callers can tell from an absent key.
std::optional<std::vector<std::string>> SettingsSection::texts(std::string_view key) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  const toml::array* a = n->as_array();
  if (!a) refuse(key, " must be a list of texts");
  std::vector<std::string> out;
  for (const toml::node& e : *a) {
    if (!e.is_string()) refuse(key, " must be a list of texts");
    out.push_back(*e.value<std::string>());
  }
  return out;
}

std::optional<std::string> SettingsSection::one_of(std::string_view key,
                                                   std::initializer_list<std::string_view> choices) const {
  const auto v = text(key);
  if (!v) return std::nullopt;
  // Collects the choices while comparing, so the refusal can quote them: for a and b it ends in
  // use "a" or "b". On a match the partial text is dropped.
  std::string accepted;
  for (const std::string_view c : choices) {
    if (*v == c) return v;
    accepted += (accepted.empty() ? "\"" : " or \"") + std::string(c) + "\"";
  }
  refuse(key, ": \"" + *v + "\" is not accepted; use " + accepted);
}

void SettingsSection::refuse_unknown(std::span<const std::string_view> known) const {
  for (const auto& [key, node] : table_) {
    bool found = false;
    for (const std::string_view k : known) found = found || key.str() == k;
    if (found) continue;
    std::string list;
    for (const std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    // Thrown directly instead of through refuse, since the node at hand already gives the line of
    // the unknown key.
    throw SettingsRefusal{at(node, key.str()) + " is not a setting of [" + name_ + "] (its settings: " + list + ")"};
  }
}

std::expected<std::string, std::string> read_settings_file(const std::filesystem::path& file) {
  // Binary mode keeps the bytes as they are, without newline translation on Windows.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.string() + ": cannot be read; give the path of the configuration file");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Three outcomes: true after read has run, false when the section is absent, and an error for bad
// syntax, a value that is no table or a refusal from read.
std::expected<bool, std::string> read_settings_section(std::string_view text, const std::string& source,
                                                       std::string_view name,
                                                       FunctionRef<void(const SettingsSection&)> read) {
  try {
    // root owns the nodes that the section refers to, so it has to stay in scope until read has
    // returned.
    const toml::table root = toml::parse(text, source);
    const toml::node* node = root.get(name);
    if (!node) return false;
    const toml::table* table = node->as_table();
    if (!table)
      return std::unexpected(line_of(source, *node) + std::string(name) + " must be a table: [" + std::string(name) +
                             "]");
    read(SettingsSection(*table, name, source));
    return true;
  } catch (const toml::parse_error& e) {
    return std::unexpected(source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  } catch (const SettingsRefusal& r) {
    return std::unexpected(r.message);
  }
}

std::vector<ShownSetting> shown_settings(std::string_view text, const std::string& source, std::string_view name,
                                         const SectionValues& values) {
  // Stays empty if parsing fails, and then each value is shown with the origin "default".
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error&) {
    // Shown only after the section was read, so the text parses.
  }
  // Indexing by an absent name gives an empty view in toml++, whose as_table is null; the loop
  // below tests for that.
  const toml::table* section = root[name].as_table();
  std::vector<ShownSetting> out;
  for (const auto& [key, value] : values) {
    const toml::node* n = section ? section->get(key) : nullptr;
    // value is what the caller passed in, not what the text holds; the node supplies just the
    // line, as in "kelbra.toml:5".
    out.push_back({std::string(name) + "." + key, value,
                   n ? source + ":" + std::to_string(n->source().begin.line) : "default"});
  }
  return out;
}

}  // namespace kelbra::service
