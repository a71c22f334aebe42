// The journal's words: what an entry did and how it stands, the same in the
// CLI, the HTTP journal, the web desk and the exports, whether the entry is
// a card written at a desk or a job of the key service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelbra::desk {

// Operations: key-new, key-duplicate, key-extend, key-checkout, issue, erase,
// read, init, records. States: pending, processing, done, unconfirmed,
// failed, cancelled, interrupted.
const std::vector<std::string_view>& journal_operations();
const std::vector<std::string_view>& journal_states();

// "a, b or c", for a refusal that names the words it takes.
std::string listed(const std::vector<std::string_view>& words);

// A job's operation and params in the journal's word: room_key with action
// "new" is key-new, read_card is read, an issue of an erase card is erase.
std::string journal_operation(std::string_view job_operation, const nlohmann::json& params);
// A job's state in the journal's word: a job's "error" is "failed".
std::string journal_state(std::string_view job_state);

// A word a reader may give, as stored: the journal's own words, and the words
// databases and clients of earlier versions used ("error", "read_card",
// "download_records", ...). room_key stands for every key operation. Empty
// when the word is none of them.
std::vector<std::string> stored_operations(std::string_view word);
std::optional<std::string> stored_state(std::string_view word);

}  // namespace kelbra::desk
