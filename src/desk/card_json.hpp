// Cards as JSON, the one shape of `kelbra --json` and of the key service's
// answers, with or without the desk layer behind them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "kelbra/kelbra.hpp"

namespace kelbra::desk::json {

using Json = nlohmann::ordered_json;

// "guest", "guest1", "guest2".
std::string_view variant_key(GuestVariant v);
std::optional<GuestVariant> parse_variant(std::string_view key);

// A card image explained: kind, image, and (when the library composed it) its
// values under the names of the CLI's options, the fields for people, notes.
Json card(const CardExplanation& e);
// A typed card's values: {"site": 3413624, "seq": 5, "lock": "0102-0304", ...},
// as each kind's fields are described (desk/card_fields.hpp), which reads them back.
Json values(const Card& c);

}  // namespace kelbra::desk::json
