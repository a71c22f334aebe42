// Reading a JSON object field by field, refusing what is not accepted with the
// field's path: a wrong type, an out-of-range value, a missing field, and any
// field the object does not know.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "service/json.hpp"

namespace kelbra::service {

// Thrown inside a reader only; parse functions turn it into FieldError.
struct FieldRefused {
  FieldError error;
};

class Fields {
 public:
  // path: the object's own path, "" for the top level.
  Fields(const Json& object, std::string path);

  bool has(std::string_view key) const;
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max, std::int64_t fallback) const;
  // Any whole number, one past the signed range read as its largest; min and
  // max only word the refusal of a value that is no whole number.
  std::int64_t whole_number(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::string text(std::string_view key) const;
  std::string text(std::string_view key, std::string fallback) const;
  bool boolean(std::string_view key, bool fallback) const;
  const Json& object(std::string_view key) const;
  // The object's path joined with key.
  std::string path_of(std::string_view key) const;
  [[noreturn]] void refuse(std::string_view key, std::string message) const;
  // The value of key refused for reason, shown as it was given: `256 refused: ...`.
  [[noreturn]] void refuse_value(std::string_view key, std::string_view reason) const;
  // Refuses the first key that none of the calls above asked for.
  void no_others() const;

 private:
  const Json& at(std::string_view key) const;
  const Json& object_;
  std::string path_;
  mutable std::set<std::string, std::less<>> seen_;
};

}  // namespace kelbra::service
