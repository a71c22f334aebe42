// The one JSON shape of every --json output and of the service's answers:
// numbers as numbers, times as ISO 8601 ("2025-06-15T14:30"), lower-case
// identifiers for kinds, variants and failures that the same commands accept
// back as input. Documented by docs/json/*.schema.json.
#pragma once

#include "desk/card_json.hpp"
#include "desk/config.hpp"
#include "desk/desk.hpp"

namespace kelbra::desk::json {

Json issued(const Issued& i, EncoderKind encoder);
// The same shape for a card composed and not written (--dry-run).
Json composed(const CardExplanation& e);
Json entry(const Entry& e);
Json record(const OpeningRecord& r);
Json stored_record(const StoredRecord& r);
Json room(const Room& r);
Json error(const DeskError& e);
// `config show`: the file and values (show_config's, and any other section's after them).
Json config(const Config& c, const std::vector<config::ShownValue>& values);

}  // namespace kelbra::desk::json
