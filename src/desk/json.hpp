// The one JSON shape of every --json output and of the service's answers:
// numbers as numbers, times as ISO 8601 ("2025-06-15T14:30"), lower-case
// identifiers for kinds, variants and failures that the same commands accept
// back as input. Documented by docs/json/*.schema.json.
#pragma once

#include <nlohmann/json.hpp>

#include "desk/config.hpp"
#include "desk/desk.hpp"

namespace kelbra::desk::json {

using Json = nlohmann::ordered_json;

// "guest", "guest1", "guest2".
std::string_view variant_key(GuestVariant v);
std::optional<GuestVariant> parse_variant(std::string_view key);

// A card image explained: kind, image, and (when the library composed it) its
// values under the names of the CLI's options, the fields for people, notes.
Json card(const CardExplanation& e);
// A typed card's values: {"site": 3413624, "seq": 5, "lock": "0102-0304", ...}.
Json values(const Card& c);
Json issued(const Issued& i, EncoderKind encoder);
// The same shape for a card composed and not written (--dry-run).
Json composed(const CardExplanation& e);
Json entry(const Entry& e);
Json record(const OpeningRecord& r);
Json stored_record(const StoredRecord& r);
Json room(const Room& r);
Json error(const DeskError& e);
Json config(const Config& c);

}  // namespace kelbra::desk::json
