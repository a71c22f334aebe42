// The desk: every device operation in hotel words, each verified where it
// writes and journalled before and after.
//
// One Desk drives one encoder and is used by one thread at a time (the key
// service runs one worker per encoder); Desks on several threads may share
// one Journal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desk/card_wait.hpp"
#include "desk/clock.hpp"
#include "desk/config.hpp"
#include "desk/error.hpp"
#include "desk/horizon.hpp"
#include "desk/journal.hpp"
#include "desk/rooms.hpp"
#include "kelbra/kelbra.hpp"

namespace kelbra::desk {

// "D12C": the encoder's name as the clerk reads it on the device.
std::string label_of(EncoderKind kind);

// Refuses a validity whose end lies before its begin, or is already past,
// for every kind that has one (guest and the staff kinds).
DeskResult<void> check_validity(const Card& card, const DateTime& now);

// Writes the image and, with verify, reads the card back and compares the 20
// image bytes. The cost: the write and one read-card exchange. A mismatch
// leaves what the card was read to hold in read_back, when given.
struct Written {
  bool verified = false;
  std::array<std::uint8_t, 4> serial{};  // of the card read back
};
DeskResult<Written> write_verified(const Encoder& encoder, const CardImage& image, bool verify,
                                   std::optional<CardRead>* read_back = nullptr);

// Whether a write that failed so may still have reached the card: it was
// taken, and only its read-back failed or differed.
bool may_have_written(Failure failure);

// What an image is, in a clerk's words: "a blank card", "a guest card for
// lock 0103-0005 until 2027-01-02 11:00", "a card kelbra does not know".
std::string card_summary(const CardImage& image);

// A room key request: begin is now unless given; the end is `until`, or
// `nights` nights later at the hotel's check-out time.
struct KeyRequest {
  std::string room;
  std::optional<DateTime> begin;
  std::optional<DateTime> until;
  std::optional<int> nights;
};

struct Issued {
  std::int64_t entry = 0;  // the journal entry
  std::string operation;   // "issue", "key-new", ...
  std::string room;        // empty for cards issued by kind
  Card card;
  CardImage image{};
  Written written;
  // The serial of the card the encoder held, from the look before the write
  // or the read-back; none when neither was made.
  std::optional<std::array<std::uint8_t, 4>> card_serial;
  // key-new: the room's key that was still valid when the new one was written.
  std::optional<Entry> still_valid;
  // key-duplicate, key-extend: the room's current key it was made from (it
  // may be unconfirmed: a key whose card could not be verified).
  std::optional<Entry> made_from;
  // From the card's last year on: keys cannot outlast it.
  std::optional<std::string> warning;
};

// A key and its duplicates, one card after another. stopped: why the keys
// after the last in `keys` were not written (the first always was).
struct IssuedSet {
  std::vector<Issued> keys;
  std::optional<DeskError> stopped;
};

// The most keys one request makes.
inline constexpr int kMostKeysAtOnce = 4;

struct ReadResult {
  std::int64_t entry = 0;
  CardRead read;
};

struct Downloaded {
  std::int64_t entry = 0;
  std::vector<OpeningRecord> records;
};

class Desk {
 public:
  // The desk's now is its journal's clock: the stamps and the cards agree.
  Desk(Config config, Journal& journal, EncoderKind kind);

  const Config& config() const { return config_; }
  Encoder encoder() const { return encoder_; }
  Journal& journal() { return journal_; }

  // Any card kind, as given (the site code is the card's own).
  DeskResult<Issued> issue(const Card& card, const Job& job, bool verify);
  // An erase card for the configured site.
  DeskResult<Issued> erase(const Job& job, bool verify);

  DeskResult<Issued> key_new(const KeyRequest& request, const Job& job, bool verify);
  // A new key and count - 1 duplicates: each next one written once the card
  // before was taken off the encoder and another placed (the wait for it is
  // card_wait_seconds, as for any card). Refused as key_new is when the
  // first cannot be written. written: told of each key as it is written,
  // before the wait for the next card.
  DeskResult<IssuedSet> key_new_set(const KeyRequest& request, int count, const Job& job, bool verify,
                                    const std::function<void(const Issued&)>& written = {});
  // The same lock, begin and end as the room's current key: both keys open.
  DeskResult<Issued> key_duplicate(const std::string& room, const Job& job, bool verify);
  // A new end for the room's current key (until, or nights after its end).
  DeskResult<Issued> key_extend(const KeyRequest& request, const Job& job, bool verify);
  // A check-out card; the room then has no current key.
  DeskResult<Issued> key_checkout(const std::string& room, const Job& job, bool verify);
  // The card a room key would be (action: new, duplicate, extend, checkout),
  // composed and refused as the write would, with nothing written or
  // journalled: the validity a clerk sees before the card is made.
  DeskResult<Card> room_key_card(std::string_view action, const KeyRequest& request);
  DeskResult<Issued> room_key(std::string_view action, const KeyRequest& request, const Job& job, bool verify);

  // How a wait for a card is shown and ended; null: the desk's own, which
  // sleeps and shows nothing. The waiter outlives the desk's use of it.
  void set_card_waiter(CardWaiter* waiter) { waiter_ = waiter ? waiter : &sleeper_; }

  DeskResult<ReadResult> read_card(const Job& job);
  // Without data, or with the 4 or 6 bytes sent with the command.
  DeskResult<Answer> init_card(int card_type, const std::optional<std::vector<std::uint8_t>>& data, const Job& job);
  // progress is called once per record (return false to stop); the records
  // are stored in the journal, tagged with the room if one is given.
  DeskResult<Downloaded> download_records(const std::function<bool(const OpeningRecord&)>& progress,
                                          const std::string& room, const Job& job);

  // The room, or UnknownRoom.
  DeskResult<Room> room(const std::string& number);
  DeskResult<std::optional<Entry>> current_key(const std::string& room);
  DeskResult<DateTime> now() const;
  // The end of a key new or extend from `from`: until, or nights later at the
  // check-out time; refused as issuing it would be.
  DeskResult<DateTime> key_end(const KeyRequest& request, const DateTime& from) const;

 private:
  DeskResult<Issued> write(const Card& card, const std::string& operation, const std::string& room, const Job& job,
                           bool verify, const std::optional<CardSwap>& swap = std::nullopt);
  DeskResult<Issued> room_key(std::string_view action, const KeyRequest& request, const Job& job, bool verify,
                              const std::optional<CardSwap>& swap);
  // The card there, waited for up to card_wait_seconds; nothing when the desk never waits.
  DeskResult<std::optional<CardRead>> card_placed(const std::optional<CardSwap>& swap);
  DeskResult<CardHeader> header() const;
  Intent intent(const std::string& operation, const std::string& room, const Job& job) const;
  DeskResult<Entry> live_key(const std::string& room, std::string_view doing);

  Config config_;
  Journal& journal_;
  Encoder encoder_;
  SleepingWaiter sleeper_;
  CardWaiter* waiter_ = &sleeper_;
};

}  // namespace kelbra::desk
