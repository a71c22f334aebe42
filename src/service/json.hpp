// JSON for the service: one alias, and the refusal of a field.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelbra::service {

using Json = nlohmann::ordered_json;

// A field of a request was refused. field: its path ("params.card.site");
// message: what was wrong and what is accepted, in one sentence.
struct FieldError {
  std::string field;
  std::string message;
};

}  // namespace kelbra::service
