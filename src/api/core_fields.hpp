// The typed API's values as the core's raw fields, and back: the one seam
// between the two.
#pragma once

#include <optional>

#include "cards/fields.hpp"
#include "cards/image.hpp"
#include "kelbra/kelbra.hpp"

namespace kelbra::api {

inline cards::HeaderFields fields_of(const CardHeader& h) { return {h.site.value(), h.sequence.value(), h.number}; }

inline cards::DateFields fields_of(const DateTime& t) {
  return {static_cast<std::uint8_t>(t.year() % 100), static_cast<std::uint8_t>(t.month()),
          static_cast<std::uint8_t>(t.day()), static_cast<std::uint8_t>(t.hour()),
          static_cast<std::uint8_t>(t.minute())};
}

inline cards::LockFields fields_of(const LockNumber& n) {
  const auto f = n.fields();
  return {f[0], f[1], f[2], f[3]};
}

inline std::uint8_t byte_of(const TimeOfDay& t) {
  return cards::time_of_day_byte(static_cast<std::uint8_t>(t.hour()), static_cast<std::uint8_t>(t.minute()));
}

// Nothing when the fields are no calendar date and time.
inline std::optional<DateTime> date_time_of(const cards::DateFields& f) {
  const auto t = DateTime::make(2000 + f.year, f.month, f.day, f.hour, f.minute);
  return t ? std::optional(*t) : std::nullopt;
}

}  // namespace kelbra::api
