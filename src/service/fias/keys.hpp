// FIAS key records (KR, KD, KM, KZ) as requests to the key service, and the
// service's outcomes as the answers (KA, KZ) the PMS shows its clerk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "record.hpp"
#include "time.hpp"

namespace kelbra::fias {

// The AS field of an answer.
enum class Status {
  Ok,           // OK
  Busy,         // BY: the encoder stayed busy past the configured wait
  UnknownRoom,  // NG
  Refused,      // DN: the request itself cannot be done (a past departure, rooms we cannot join)
  Failed,       // UR: anything else a retry cannot fix; CT says what to do
};
std::string_view status_code(Status status);

// CT: the PMS shows at most this many characters.
inline constexpr std::size_t kClearTextMax = 40;
// text cut to kClearTextMax, at a word where it can be.
std::string clear_text(std::string_view text);

struct KeyRequest {
  enum class Kind {
    New,        // KR KT N: a new key; earlier keys of the room stop opening
    Duplicate,  // KR KT D: one more key like the room's current key
    Extend,     // KM: the stay moves to a new departure
    CheckOut,   // KD, where the configuration makes it a check-out card
    Forget,     // KD otherwise: nothing to write, the keys end at their departure
    Read,       // KZ: the card on the workstation's encoder
  };
  Kind kind = Kind::New;
  std::string workstation;      // WS, else KC
  std::string room;             // RN
  WallTime requested;           // when the request arrived: the begin of a new key
  std::optional<WallTime> end;  // GD with DT or the check-out time
  std::string reservation;      // G#
  std::string guest_name;       // GN
};

struct KeyResult {
  Status status = Status::Ok;
  std::string text;  // CT
  // What a read found.
  std::string room;
  std::optional<WallTime> end;
  std::string reservation, guest_name;
  std::int64_t entry = 0;  // the journal entry of the card written or read, when there is one
};

// The key service as the FIAS front end sees it.
class KeyDesk {
 public:
  struct Ticket {
    // True when the job had not started and now never will: done is then
    // not called. Empty when the request cannot be cancelled.
    std::function<bool()> cancel;
  };
  virtual ~KeyDesk() = default;
  // done is called once (unless cancelled), from any thread, within submit too.
  virtual Ticket submit(const KeyRequest& request, std::function<void(KeyResult)> done) = 0;
  // Every request once answered, with or without a job, for the journal;
  // request is null when the record asked for nothing we could read.
  virtual void journal(const KeyRequest* request, const KeyResult& result, const Record& received,
                       const Record& answer) = 0;
};

struct MappingSettings {
  WallTime checkout_time{0, 0, 0, 11, 0, 0};  // the departure time when DT is missing
  bool key_delete_checkout = false;           // KD writes a check-out card
};

// The request a record asks for, or the answer that refuses it at once.
std::expected<KeyRequest, KeyResult> to_request(const Record& record, const MappingSettings& settings,
                                                const WallTime& now);

// KA for KR, KD and KM; KZ for KZ.
Record to_answer(const Record& received, const KeyResult& result, const WallTime& now);

}  // namespace kelbra::fias
