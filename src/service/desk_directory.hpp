// Rooms and the keys issued for them, as the desk layer keeps them; the API's
// /v1/rooms routes read them through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "kelbra/encoder_kind.hpp"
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

  // What front ends keep in the desk's journal beside the jobs' own entries.
  // The newest journal entry of a key written for the room with this image (hex).
  virtual std::optional<Json> key_written(const std::string& /*room*/, const std::string& /*image*/) {
    return std::nullopt;
  }
  // The answer a front end sent for the job of a journal entry.
  virtual void set_answer(std::int64_t /*entry*/, const std::string& /*answer*/) {}
  // A request a front end answered without a card written: refused before
  // any job (a past departure, an unknown room), or nothing to write.
  struct FrontEndRequest {
    std::string actor, reference, workstation, operation, room;
    std::string guest;  // the guest's name a PMS sent: journalled, never logged
    bool ok = false;
    std::string message, answer;
  };
  // The new entry's id; 0 when the journal could not be written.
  virtual std::int64_t record_request(const FrontEndRequest& /*request*/) { return 0; }

  // The desk's configuration, as front ends need it: the encoder kind of a
  // workstation of [workstations], and the hotel's check-out time (hour, minute).
  virtual std::optional<EncoderKind> workstation_kind(const std::string& /*name*/) { return std::nullopt; }
  virtual std::optional<std::pair<int, int>> check_out_time() { return std::nullopt; }

  // What a room_key job's params would write, reckoned as the job reckons it,
  // with nothing written: {"room", "action", "kind", "lock", "begin", "end"};
  // or the refused field.
  virtual std::expected<Json, FieldError> key_preview(const Json& /*params*/) {
    return std::unexpected(FieldError{"params", "this service reckons no room keys"});
  }
  // The room of the rooms table whose lock this is ("0102-0305").
  virtual std::optional<std::string> room_of_lock(const std::string& /*lock*/) { return std::nullopt; }
  // The desk's own settings, for its page: {"workstation", "encoder_kind" (the
  // workstation's, else [desk] encoder), "workstations" (name -> kind),
  // "language" (null: the browser's), "time_zone" (the hotel's, an IANA
  // name), "check_in", "check_out"}.
  virtual Json desk_settings() { return Json::object(); }
};

}  // namespace kelbra::service
