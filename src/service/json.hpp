// JSON for the service: one alias, the one way its values become text, and
// the refusal of a field.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelbra::service {

using Json = nlohmann::ordered_json;

// The JSON text of a value, for every answer, event, journal line and
// message the service writes. A string that is not UTF-8 (a header, a path
// or a file's line quoted back) comes out with U+FFFD for each bad byte:
// one byte from a client must never throw where the text is written.
template <class BasicJson>
std::string json_text(const BasicJson& value, int indent = -1) {
  return value.dump(indent, ' ', false, BasicJson::error_handler_t::replace);
}

// A field of a request was refused. field: its path ("params.card.site");
// message: what was wrong and what is accepted, in one sentence.
struct FieldError {
  std::string field;
  std::string message;
};

}  // namespace kelbra::service
