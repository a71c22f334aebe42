// The configuration file's reader: values by key, each with its origin, and the one wording of each refusal.
#include "config/section.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace kelbra::config {

namespace {

// A refusal on its way out of a section's reader.
struct Refused {
  std::string message;
};

std::string line_of(const std::string& file, const toml::node& node) {
  return file + ":" + std::to_string(node.source().begin.line);
}

std::string_view text_line(std::string_view text, std::size_t line) {
  for (; line > 1 && !text.empty(); --line) {
    const auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return text.substr(0, text.find('\n'));
}

// A time of day written without quotes (`check_out = 11:00`, or TOML's own
// 11:00:00) is no text; what to write instead, from the line as written.
std::optional<std::string> quoted_time(std::string_view line) {
  static const std::regex kUnquoted(R"(^\s*([A-Za-z0-9_-]+)\s*=\s*([0-9]{1,2}:[0-9]{2}(:[0-9]{2})?)\s*(#.*)?\r?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, kUnquoted)) return std::nullopt;
  std::string time = m[2].str();
  if (m[3].matched) time.resize(time.size() - 3);  // times of the file are to the minute
  if (time.size() == 4) time.insert(0, "0");
  return m[1].str() + " = \"" + time + "\"";
}

// A value as the file would write it.
std::string written(const toml::node& n) {
  if (const auto* text = n.as_string()) return "\"" + text->get() + "\"";
  std::ostringstream out;
  n.visit([&out](const auto& v) { out << v; });
  return out.str();
}

// ", not 70000": what the file holds, when it is one value short enough to repeat.
std::string not_written(const toml::node& n) {
  if (!n.is_value()) return "";
  const std::string text = written(n);
  return text.size() > 40 ? "" : ", not " + text;
}

}  // namespace

Section::Section(const toml::table& table, std::string_view name, std::string file)
    : table_(table), name_(name), file_(std::move(file)) {}

std::vector<std::string> Section::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, node] : table_) out.emplace_back(key.str());
  return out;
}

std::string Section::origin(std::string_view key) const {
  const toml::node* n = table_.get(key);
  return n ? line_of(file_, *n) : "";
}

void Section::refuse(std::string_view key, std::string_view what) const {
  const toml::node* n = table_.get(key);
  refuse(n ? *n : table_, key, what);
}

void Section::refuse(const toml::node& node, std::string_view key, std::string_view what) const {
  // "... key must ..." or, for a reason another layer words, "... key: ...".
  const std::string_view gap = what.starts_with(':') ? "" : " ";
  throw Refused{line_of(file_, node) + ": [" + name_ + "] " + std::string(key) + std::string(gap) + std::string(what)};
}

std::optional<std::int64_t> Section::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  const auto v = n->value_exact<std::int64_t>();
  if (!v || *v < min || *v > max)
    refuse(key, "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) + not_written(*n));
  return *v;
}

std::optional<std::string> Section::text(std::string_view key) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  if (n->is_time() || n->is_date_time() || n->is_date()) {
    const auto quoted = quoted_time(std::string(key) + " = " + written(*n));
    refuse(key, "must be a text in quotes" + (quoted ? "; write " + *quoted : not_written(*n)));
  }
  if (!n->is_string()) refuse(key, "must be a text in quotes" + not_written(*n));
  return n->as_string()->get();
}

std::optional<std::string> Section::filled_text(std::string_view key) const {
  auto v = text(key);
  if (v && v->empty()) refuse(key, "must not be empty");
  return v;
}

std::optional<bool> Section::boolean(std::string_view key) const {
  const toml::node* n = table_.get(key);
  if (!n) return std::nullopt;
  if (!n->is_boolean()) refuse(key, "must be true or false" + not_written(*n));
  return n->as_boolean()->get();
}

std::optional<std::vector<std::string>> Section::texts(std::string_view key) const {
  const toml::array* a = list(key, "[\"a\", \"b\"]");
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (const toml::node& item : *a) {
    if (!item.is_string()) refuse(item, key, "must be a list of texts in quotes, like [\"a\", \"b\"]");
    out.push_back(item.as_string()->get());
  }
  return out;
}

std::optional<std::string> Section::one_of(std::string_view key,
                                           std::initializer_list<std::string_view> choices) const {
  const auto v = text(key);
  if (!v) return std::nullopt;
  std::string accepted;
  for (const std::string_view c : choices) {
    if (*v == c) return v;
    accepted += (accepted.empty() ? "\"" : " or \"") + std::string(c) + "\"";
  }
  refuse(key, "must be " + accepted + not_written(*table_.get(key)));
}

std::optional<std::filesystem::path> Section::path(std::string_view key) const {
  const auto v = filled_text(key);
  if (!v) return std::nullopt;
  const std::filesystem::path p(*v);
  return p.is_relative() ? std::filesystem::path(file_).parent_path() / p : p;
}

const toml::table* Section::table(std::string_view key, std::string_view written) const {
  const toml::node* n = table_.get(key);
  if (!n) return nullptr;
  if (!n->is_table())
    refuse(key, "must be a table, written [" + name_ + "." + std::string(key) + "] or " + std::string(key) + " = " +
                    std::string(written));
  return n->as_table();
}

const toml::array* Section::list(std::string_view key, std::string_view written) const {
  const toml::node* n = table_.get(key);
  if (!n) return nullptr;
  if (!n->is_array()) refuse(key, "must be a list, like " + std::string(written) + not_written(*n));
  return n->as_array();
}

void Section::refuse_unknown(std::span<const std::string_view> known) const {
  if (known.empty()) return;
  for (const auto& [key, node] : table_) {
    bool found = false;
    for (const std::string_view k : known) found = found || key.str() == k;
    if (found) continue;
    std::string list;
    for (const std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    refuse(node, key.str(), "is not a setting of [" + name_ + "] (its settings: " + list + ")");
  }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad())
    return std::unexpected("the configuration file " + file.string() +
                           " cannot be read; check that it exists and that this account may read it");
  return text.str();
}

std::expected<toml::table, std::string> parse(std::string_view text, const std::string& file) {
  try {
    return toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    const std::string at = file + ":" + std::to_string(e.source().begin.line);
    if (const auto quoted = quoted_time(text_line(text, e.source().begin.line)))
      return std::unexpected(at + ": a time is written in quotes: " + *quoted + std::string(kCorrectTheFile));
    return std::unexpected(at + ": not valid TOML: " + std::string(e.description()) + std::string(kCorrectTheFile));
  }
}

std::span<const std::string_view> section_names() {
  // [web] is set aside for the web desk and read by nothing yet.
  static constexpr std::string_view kNames[] = {"hotel",   "desk", "journal", "workstations",
                                                "service", "fias", "mqtt",    "web"};
  return kNames;
}

std::string refusal(const std::string& file, const toml::node& at, std::string_view what) {
  return line_of(file, at) + ": " + std::string(what) + std::string(kCorrectTheFile);
}

std::expected<bool, std::string> read_section(const toml::table& root, const std::string& file, std::string_view name,
                                              std::span<const std::string_view> known,
                                              FunctionRef<void(const Section&)> read) {
  const toml::node* node = root.get(name);
  if (!node) return false;
  const toml::table* table = node->as_table();
  if (!table)
    return std::unexpected(
        refusal(file, *node, std::string(name) + " must be a section, written [" + std::string(name) + "]"));
  try {
    const Section section(*table, name, file);
    section.refuse_unknown(known);
    read(section);
    return true;
  } catch (const Refused& r) {
    return std::unexpected(r.message + std::string(kCorrectTheFile));
  }
}

std::expected<bool, std::string> read_section(std::string_view text, const std::string& file, std::string_view name,
                                              std::span<const std::string_view> known,
                                              FunctionRef<void(const Section&)> read) {
  const auto root = parse(text, file);
  if (!root) return std::unexpected(root.error());
  return read_section(*root, file, name, known, read);
}

std::vector<ShownValue> shown(std::string_view text, const std::string& file, std::string_view name,
                              const SectionValues& values) {
  // Shown only after the section was read, so the text parses.
  const auto root = parse(text, file);
  const toml::table* table = root ? (*root)[name].as_table() : nullptr;
  std::vector<ShownValue> out;
  for (const auto& [key, value] : values) {
    const std::string origin = table ? Section(*table, name, file).origin(key) : "";
    out.push_back({std::string(name) + "." + key, value, origin.empty() ? "default" : origin});
  }
  return out;
}

}  // namespace kelbra::config
