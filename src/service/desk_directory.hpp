// Rooms and the keys issued for them, as the desk layer keeps them; the API's
// /v1/rooms routes read them through this.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "service/json.hpp"

namespace kelbra::service {

class DeskDirectory {
 public:
  virtual ~DeskDirectory() = default;
  virtual Json rooms() = 0;
  // Nothing for a room the hotel does not have.
  virtual std::optional<Json> room_keys(const std::string& room) = 0;
  // Rooms from CSV (columns room, lock, building, floor): all or none; the
  // number imported, or the refusal naming the line.
  virtual std::expected<std::size_t, std::string> import_rooms(const std::string& csv, bool replace_all) = 0;
};

}  // namespace kelbra::service
