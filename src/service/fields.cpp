// A JSON object read field by field, each refusal naming the field's path.
#include "service/fields.hpp"

#include <limits>

#include "desk/card_fields.hpp"

namespace kelbra::service {

namespace {

// Integers are tested before numbers in general, because is_number holds for both; 3.0 is stored
// as floating point and so counts as fractional.
std::string type_name(const Json& v) {
  if (v.is_number_integer()) return "a whole number";
  if (v.is_number()) return "a fractional number";
  if (v.is_string()) return "text";
  if (v.is_boolean()) return "true or false";
  if (v.is_null()) return "null";
  if (v.is_array()) return "a list";
  return "an object";
}

}  // namespace

Fields::Fields(const Json& object, std::string path) : object_(object), path_(std::move(path)) {
  if (!object_.is_object())
    throw FieldRefused{{path_.empty() ? "body" : path_, "it is " + type_name(object_) + "; give a JSON object"}};
}

std::string Fields::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void Fields::refuse(std::string_view key, std::string message) const {
  throw FieldRefused{{path_of(key), std::move(message)}};
}

bool Fields::has(std::string_view key) const {
  seen_.emplace(key);
  return object_.contains(key);
}

const Json& Fields::at(std::string_view key) const {
  seen_.emplace(key);
  const auto it = object_.find(key);
  if (it == object_.end()) refuse(key, "it is missing");
  return *it;
}

void Fields::refuse_value(std::string_view key, std::string_view reason) const {
  refuse(key, desk::refusal(at(key).dump(-1, ' ', false, Json::error_handler_t::replace), reason));
}

std::int64_t Fields::whole_number(std::string_view key, std::int64_t min, std::int64_t max) const {
  const Json& v = at(key);
  if (!v.is_number_integer())
    refuse(key, "it is " + type_name(v) + "; give a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max));
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  return v.get<std::int64_t>();
}

std::int64_t Fields::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  const std::int64_t n = whole_number(key, min, max);
  if (n < min || n > max) refuse_value(key, desk::out_of_range(min, max));
  return n;
}

// The fallback is returned without a range check. A key that is present with null does not count
// as absent: it is refused for its type.
std::int64_t Fields::integer(std::string_view key, std::int64_t min, std::int64_t max, std::int64_t fallback) const {
  return has(key) ? integer(key, min, max) : fallback;
}

std::string Fields::text(std::string_view key) const {
  const Json& v = at(key);
  if (!v.is_string()) refuse(key, "it is " + type_name(v) + "; give text");
  return v.get<std::string>();
}

std::string Fields::text(std::string_view key, std::string fallback) const { return has(key) ? text(key) : fallback; }

bool Fields::boolean(std::string_view key, bool fallback) const {
  if (!has(key)) return fallback;
  const Json& v = at(key);
  if (!v.is_boolean()) refuse(key, "it is " + type_name(v) + "; give true or false");
  return v.get<bool>();
}

const Json& Fields::object(std::string_view key) const {
  const Json& v = at(key);
  if (!v.is_object()) refuse(key, "it is " + type_name(v) + "; give a JSON object");
  return v;
}

// Stops at the first unknown key. seen_ is a sorted set, so the accepted names are listed
// alphabetically, not in the order they were read.
void Fields::no_others() const {
  for (const auto& [key, value] : object_.items())
    if (!seen_.contains(key)) {
      std::string accepted;
      for (const std::string& k : seen_) accepted += (accepted.empty() ? "" : ", ") + k;
      refuse(key, "no such field here; accepted: " + (accepted.empty() ? std::string("none") : accepted));
    }
}

}  // namespace kelbra::service
