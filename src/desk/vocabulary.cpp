#include "desk/vocabulary.hpp"

#include <algorithm>

namespace kelbra::desk {

namespace {
// A job's operation and its journal word, where they differ.
struct Renamed {
  std::string_view job, journal;
};
constexpr Renamed kOperations[] = {{"read_card", "read"}, {"init_card", "init"}, {"download_records", "records"}};

std::string text_in(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  const auto v = j.find(key);
  return v != j.end() && v->is_string() ? v->get<std::string>() : std::string{};
}
}  // namespace

const std::vector<std::string_view>& journal_operations() {
  static const std::vector<std::string_view> words = {"key-new", "key-duplicate", "key-extend", "key-checkout", "issue",
                                                      "erase",   "read",          "init",       "records"};
  return words;
}

const std::vector<std::string_view>& journal_states() {
  static const std::vector<std::string_view> words = {"pending", "processing", "done",       "unconfirmed",
                                                      "failed",  "cancelled",  "interrupted"};
  return words;
}

std::string listed(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + std::string(words[i]);
  return out;
}

std::string journal_operation(std::string_view job_operation, const nlohmann::json& params) {
  if (job_operation == "room_key") return "key-" + text_in(params, "action");
  if (job_operation == "issue") {
    const auto card = params.is_object() ? params.find("card") : params.end();
    return card != params.end() && text_in(*card, "kind") == "erase" ? "erase" : "issue";
  }
  for (const Renamed& r : kOperations)
    if (r.job == job_operation) return std::string(r.journal);
  return std::string(job_operation);
}

std::string journal_state(std::string_view job_state) {
  return job_state == "error" ? "failed" : std::string(job_state);
}

std::vector<std::string> stored_operations(std::string_view word) {
  if (word == "room_key") return {"key-new", "key-duplicate", "key-extend", "key-checkout"};
  for (const Renamed& r : kOperations)
    if (r.job == word) return {std::string(r.journal)};
  if (std::ranges::find(journal_operations(), word) != journal_operations().end()) return {std::string(word)};
  return {};
}

std::optional<std::string> stored_state(std::string_view word) {
  const std::string s = journal_state(word);
  if (std::ranges::find(journal_states(), s) == journal_states().end()) return std::nullopt;
  return s;
}

}  // namespace kelbra::desk
