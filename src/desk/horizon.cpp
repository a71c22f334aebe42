/*
 * Builds the refusal and the warning about keys that would outlast the cards' last date, both
 * quoting one shared minute.
 */
#include "desk/horizon.hpp"

namespace kelbra::desk {

DateTime last_card_minute() { return *DateTime::make(DateTime::kLastYear, 12, 31, 23, 59); }

std::string past_horizon(const std::string& end) {
  return "keys cannot be valid past " + last_card_minute().text() +
         ", the last date the locks' cards hold, and this key would end " + end +
         ": give fewer nights or an earlier end. Nothing was written";
}

std::optional<std::string> horizon_warning(const DateTime& now) {
  // With 2039 as the last year, 2038-12-31 gives nothing and 2039-01-01 already warns.
  if (now.year() < DateTime::kLastYear) return std::nullopt;
  return "keys cannot be valid past " + last_card_minute().text() +
         ", the last date the locks' cards hold: stays that end later cannot be keyed";
}

}  // namespace kelbra::desk
