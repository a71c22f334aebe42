// The desk's operations: each journalled before the encoder is touched and
// completed after, so a card that may exist is never missing from the journal.
#include "desk/desk.hpp"

namespace kelbra::desk {

namespace {

// Bounds --nights in key_end, for new keys and extensions alike.
constexpr int kMaxNights = 365;

std::string kind_key(const Card& card) { return std::string(key_of(kind_of(card))); }

// Copies the error's kind, driver code and sentence into the journal's form, so that the entry
// records the same reason the caller is given.
Completion failed(const DeskError& e) {
  Completion c;
  c.failure = e.failure;
  c.driver_result = e.driver_result;
  c.message = e.message;
  return c;
}

// Rebuilds the guest card from the hex image kept in the journal. The size is tested before the
// copy because CardImage has a fixed size; text that is no hex, a wrong length or another kind of
// card gives nullopt.
std::optional<GuestCard> guest_of(const Entry& e) {
  const auto bytes = parse_hex(e.image);
  if (!bytes || bytes->size() != kCardImageSize) return std::nullopt;
  CardImage image{};
  std::copy(bytes->begin(), bytes->end(), image.begin());
  const CardExplanation x = decode(image);
  if (!x.card || !std::holds_alternative<GuestCard>(*x.card)) return std::nullopt;
  return std::get<GuestCard>(*x.card);
}

// What the clerk is told when the card may hold what was written: what the
// card holds (as far as it was read), what the journal keeps, what to do.
std::string unconfirmed_sentence(const DeskError& e, const std::optional<CardRead>& read_back,
                                 const std::string& operation, const std::string& room, std::int64_t entry) {
  // A check-out card is written for a room as well, but it is not a key to it, so it must not be
  // described as the room's current key.
  const bool room_key = !room.empty() && operation != "key-checkout";
  const std::string what = room_key                      ? "room " + room + "'s key"
                           : operation == "key-checkout" ? "the check-out card"
                                                         : "the card";
  // The desk's sentence up to its advice, which this replaces.
  std::string said = e.message.substr(0, e.message.rfind(": "));
  // A mismatch can say what the card really holds, if it was read; a failed read-back can only say
  // what it may hold. A mismatch without a read adds neither.
  if (e.failure == Failure::Mismatch && read_back)
    said += ": it holds " + card_summary(read_back->image);
  else if (e.failure == Failure::ReadBackFailed)
    said += ": it may hold " + what;
  said += ". Journal entry " + std::to_string(entry) + " keeps " + what + " as unconfirmed" +
          (room_key ? ", and it counts as the room's current key" : "") + ". ";
  // After a failed read-back the card may well be good, so the clerk reads it before making
  // another. In the other case, below, the advice is to take a new card at once.
  if (e.failure == Failure::ReadBackFailed)
    return said + "Leave the card on the encoder and read it (kelbra read): if it holds " + what +
           ", hand it over; if not, " +
           (room_key ? "make a duplicate on it (kelbra key duplicate --room " + room + ")" : "write it again");
  return said + "Take another card and " +
         (room_key ? "make a duplicate on it (kelbra key duplicate --room " + room + ")" : "write it again");
}

}  // namespace

Desk::Desk(Config config, Journal& journal, EncoderKind kind)
    : config_(std::move(config)), journal_(journal), encoder_(kind) {}

// Uses the journal's clock, so card times, waiting times and the journal share one source, and a
// test that moves it moves them together.
DeskResult<DateTime> Desk::now() const {
  const auto t = card_now(journal_.clock());
  if (!t) return fail(Failure::Refused, "this computer's clock shows a year a card cannot keep: " + t.error().message);
  return *t;
}

// Card operations that need a site stop here before anything is journalled or written.
DeskResult<CardHeader> Desk::header() const {
  if (!config_.site)
    return fail(Failure::Config,
                "no site code is configured: set site in the [hotel] section of the configuration "
                "(kelbra config show says which file is read), then try again");
  return CardHeader{*config_.site, CardSequence{}, 0};
}

// Fills in what all operations share; write() adds the kind, image, lock and validity of the card.
Intent Desk::intent(const std::string& operation, const std::string& room, const Job& job) const {
  Intent i;
  i.workstation = config_.workstation;
  i.encoder = encoder_.kind();
  i.operation = operation;
  i.room = room;
  i.job = job;
  return i;
}

// An empty optional means that no look was taken, which is different from an error. Callers must
// then do without a serial or read the card themselves.
DeskResult<std::optional<CardRead>> Desk::card_placed(const std::optional<CardSwap>& swap) {
  // A desk that never waits writes at once, but the next card of a set is looked for even so.
  if (config_.card_wait_seconds == 0 && !swap) return std::optional<CardRead>{};
  auto read =
      wait_for_card(encoder_, journal_.clock(), std::chrono::seconds(config_.card_wait_seconds), *waiter_, swap);
  if (!read) return std::unexpected(read.error());
  return std::optional<CardRead>(std::move(*read));
}

// Where issue, erase and room_key come together. The order matters: validity check, image, wait
// for a card, journal entry, encoder, completion. A refusal before the entry leaves no trace in
// the journal; once the entry exists, the outcome is recorded through complete().
DeskResult<Issued> Desk::write(const Card& card, const std::string& operation, const std::string& room, const Job& job,
                               bool verify, const std::optional<CardSwap>& swap) {
  const auto now_time = now();
  if (!now_time) return std::unexpected(now_time.error());
  // Checked again even though room_key_card has done so, because issue() passes in cards that did
  // not come from there.
  if (auto v = check_validity(card, *now_time); !v) return std::unexpected(v.error());
  Issued issued;
  issued.operation = operation;
  issued.room = room;
  issued.card = card;
  issued.image = compose(card);
  // A card without a validity period cannot run into the horizon, so it gets no warning.
  if (validity_of(card)) issued.warning = horizon_warning(*now_time);

  Intent i = intent(operation, room, job);
  i.kind = kind_key(card);
  i.image = hex_text(issued.image);
  std::visit(
      [&](const auto& c) {
        // Each branch is compiled only for card types that have the member, so a new card type
        // with a lock, begin or staff field is journalled without a change here. Staff cards keep
        // their period inside staff, hence the third case.
        if constexpr (requires { c.lock; }) i.lock = c.lock;
        if constexpr (requires { c.begin; }) i.begin = c.begin, i.end = c.end;
        if constexpr (requires { c.staff; }) i.begin = c.staff.begin, i.end = c.staff.end;
      },
      card);
  // Waited for before the intent is written: a wait cut short by a crash
  // leaves no entry that looks as if a card may exist. The look writes nothing.
  const auto placed = card_placed(swap);
  // Nothing is written to a card unless its intent is on disk.
  const auto id = journal_.begin(i);
  // Returning here keeps the promise above: without an entry the encoder is not asked to write.
  if (!id) return std::unexpected(id.error());
  issued.entry = *id;
  // A wait that ended without a card is still journalled, as an entry begun and completed as
  // failed in one go.
  if (!placed) {
    if (auto done = journal_.complete(*id, failed(placed.error())); !done) return std::unexpected(done.error());
    return std::unexpected(placed.error());
  }
  // The serial from the wait's look at the slot. A verified write replaces it below with the
  // serial read back; without verification this is the one that key_new_set uses to recognise the
  // card.
  if (*placed) issued.card_serial = (*placed)->serial;

  std::optional<CardRead> read_back;
  // read_back is filled through the pointer, so that what was read is at hand even when the result
  // is an error.
  auto written = write_verified(encoder_, issued.image, verify, &read_back);
  Completion c = written ? Completion{} : failed(written.error());
  c.ok = written.has_value();
  if (written) {
    c.verified = written->verified;
    if (written->verified) c.serial = hex_text(written->serial);
    issued.written = *written;
    if (written->verified) issued.card_serial = written->serial;
  } else if (may_have_written(written.error().failure)) {
    // The write was taken: the card may hold the key, so it is never "failed".
    c.unconfirmed = true;
    written.error().message = unconfirmed_sentence(written.error(), read_back, operation, room, *id);
    c.message = written.error().message;
    // The image found goes into the journal's message alone; the clerk's sentence, copied just
    // before, stays free of hex.
    if (read_back) {
      c.serial = hex_text(read_back->serial);
      c.message += " (the card read back holds " + hex_text(read_back->image) + ")";
    }
  }
  // A journal failure is reported ahead of the write's own result, even when the card was written
  // well.
  if (auto done = journal_.complete(*id, c); !done) return std::unexpected(done.error());
  if (!written) return std::unexpected(written.error());
  return issued;
}

DeskResult<Issued> Desk::issue(const Card& card, const Job& job, bool verify) {
  // An erase card passed to issue() is journalled under the same operation name as one made by
  // erase().
  return write(card, std::holds_alternative<EraseCard>(card) ? "erase" : "issue", "", job, verify);
}

DeskResult<Issued> Desk::erase(const Job& job, bool verify) {
  const auto h = header();
  if (!h) return std::unexpected(h.error());
  return write(EraseCard{h->site}, "erase", "", job, verify);
}

// The number's form is checked before the table is searched, so a malformed number and an unknown
// room get different refusals. The result is nested: an error means the journal could not be read,
// an empty optional that the room is not there.
DeskResult<Room> Desk::room(const std::string& number) {
  if (auto valid = room_number(number); !valid) return std::unexpected(valid.error());
  const auto found = journal_.room(number);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return fail(Failure::UnknownRoom, "room " + number +
                                          " is not in the rooms table: check the number, or import it with "
                                          "kelbra rooms import");
  return **found;
}

DeskResult<std::optional<Entry>> Desk::current_key(const std::string& room) { return journal_.current_key(room); }

// Finds the key's end from --until or --nights, of which exactly one must be given. Nights are
// counted from `from`, whose time of day is dropped: from the 1st at 15:20, 3 nights with
// check-out at 12:00 end on the 4th at 12:00.
DeskResult<DateTime> Desk::key_end(const KeyRequest& r, const DateTime& from) const {
  if (r.until && r.nights) return fail(Failure::Refused, "give either --until or --nights, not both");
  // Taken as given; whether it lies after the beginning and within a card's range is left to
  // check_validity.
  if (r.until) return *r.until;
  if (!r.nights) return fail(Failure::Refused, "give the key's end: --nights N or --until YYYY-MM-DDThh:mm");
  if (*r.nights < 1 || *r.nights > kMaxNights)
    return fail(Failure::Refused, "--nights " + std::to_string(*r.nights) + " refused: give 1 to " +
                                      std::to_string(kMaxNights) + " nights");
  const auto end = days_after(from, *r.nights, config_.check_out.hour, config_.check_out.minute);
  if (!end) return fail(Failure::Refused, end.error().message);
  return *end;
}

// Gives the room's current entry only if its image still decodes to a guest card. Callers may
// therefore dereference guest_of() on the result; without this test an undecodable image would
// make that undefined.
DeskResult<Entry> Desk::live_key(const std::string& room, std::string_view doing) {
  const auto current = journal_.current_key(room);
  if (!current) return std::unexpected(current.error());
  if (!*current || !guest_of(**current))
    return fail(Failure::NoCurrentKey, "room " + room + " has no current key to " + std::string(doing) +
                                           ": issue one with kelbra key new --room " + room);
  return **current;
}

// Builds the card for a room action without touching the encoder or adding a journal entry, so it
// can refuse a request before a clerk is asked for a card.
DeskResult<Card> Desk::room_key_card(std::string_view action, const KeyRequest& r) {
  const auto rm = room(r.room);
  if (!rm) return std::unexpected(rm.error());
  const auto now_time = now();
  if (!now_time) return std::unexpected(now_time.error());
  Card card;
  // These two make a card from scratch and need the configured site. A duplicate or extension
  // takes over the header in the journalled image instead.
  if (action == "new" || action == "checkout") {
    const auto h = header();
    if (!h) return std::unexpected(h.error());
    if (action == "checkout") {
      card = CheckOutCard{*h, *now_time};
    } else {
      // The nights count from the requested beginning, not from now, so a key made in advance has
      // its full length.
      const DateTime begin = r.begin.value_or(*now_time);
      const auto end = key_end(r, begin);
      if (!end) return std::unexpected(end.error());
      card = GuestCard{*h, GuestVariant::Guest, false, begin, *end, rm->lock};
    }
  } else if (action == "duplicate" || action == "extend") {
    const auto current = live_key(r.room, action);
    if (!current) return std::unexpected(current.error());
    // A duplicate is the very card again (only its pseudo-random bytes differ), so both keys open.
    GuestCard guest = *guest_of(*current);
    if (action == "extend") {
      // An extension counts from the old end: a key ending on the 4th, extended by 2 nights, ends
      // on the 6th at check-out time. Everything else on the card is kept.
      const auto end = key_end(r, guest.end);
      if (!end) return std::unexpected(end.error());
      guest.end = *end;
    }
    card = guest;
  } else {
    return fail(Failure::Refused,
                "\"" + std::string(action) + "\" is no room key; give new, duplicate, extend or checkout");
  }
  if (auto v = check_validity(card, *now_time); !v) return std::unexpected(v.error());
  return card;
}

// For a single key: no swap, so a card already lying on the encoder is accepted at once.
DeskResult<Issued> Desk::room_key(std::string_view action, const KeyRequest& r, const Job& job, bool verify) {
  return room_key(action, r, job, verify, std::nullopt);
}

DeskResult<Issued> Desk::room_key(std::string_view action, const KeyRequest& r, const Job& job, bool verify,
                                  const std::optional<CardSwap>& swap) {
  // Read before the write, which makes the new key the current one and would hide the old. For the
  // other actions the default-constructed result holds an empty optional, so the test below passes
  // and still_valid stays unset.
  const auto previous = action == "new" ? journal_.current_key(r.room) : DeskResult<std::optional<Entry>>{};
  if (!previous) return std::unexpected(previous.error());
  const auto card = room_key_card(action, r);
  if (!card) return std::unexpected(card.error());
  // A duplicate or an extension is the same stay: it keeps the current key's guest.
  std::optional<Entry> current;
  // If this second look fails the key is still written; it then merely lacks the guest and the
  // made_from entry.
  if (action == "duplicate" || action == "extend")
    if (const auto found = journal_.current_key(r.room); found && *found) current = **found;
  Job stay = job;
  // A guest named in the job wins over the one taken from the current key.
  if (current && stay.guest.empty()) stay.guest = current->guest;
  // The prefix gives names such as "key-new" and "key-checkout"; unconfirmed_sentence compares
  // against the latter, so the two must change together.
  auto issued = write(*card, "key-" + std::string(action), r.room, stay, verify, swap);
  if (issued) issued->made_from = current;
  const auto now_time = now();
  // Tells the caller that the replaced key has not yet run out. An old key ending at 12:00 is
  // reported at 11:30 but no longer at 12:00, as the comparison is strict.
  if (issued && now_time && *previous && (*previous)->end && *(*previous)->end > *now_time)
    issued->still_valid = **previous;
  return issued;
}

DeskResult<Issued> Desk::key_new(const KeyRequest& r, const Job& job, bool verify) {
  return room_key("new", r, job, verify);
}

// Makes the first key with "new" and the others as duplicates of it, so that they all open.
// Writing "new" for each would give every card its own beginning and make it replace the one
// before.
DeskResult<IssuedSet> Desk::key_new_set(const KeyRequest& r, int count, const Job& job, bool verify,
                                        const std::function<void(const Issued&)>& written) {
  if (count < 1 || count > kMostKeysAtOnce)
    return fail(Failure::Refused,
                std::to_string(count) + " keys refused: give 1 to " + std::to_string(kMostKeysAtOnce) + " keys");
  auto first = key_new(r, job, verify);
  // A failure of the first key fails the whole call. A later one ends up in set.stopped, and the
  // keys already made are returned with it.
  if (!first) return std::unexpected(first.error());
  IssuedSet set;
  if (written) written(*first);
  set.keys.push_back(std::move(*first));
  // Just the room: the beginning and end come from the current key, which the first write has put
  // in the journal.
  const KeyRequest same_room{r.room, {}, {}, {}};
  // Counts the keys made, the first included: a count of 3 runs the loop twice.
  while (static_cast<int>(set.keys.size()) < count) {
    // Hands over the serial of the last card, so the wait does not take that card for the next
    // blank and overwrite it. The serial may be empty when none was read; the swap is then still
    // asked for.
    auto next = room_key("duplicate", same_room, job, verify, CardSwap{set.keys.back().card_serial});
    if (!next) {
      set.stopped = next.error();
      break;
    }
    if (written) written(*next);
    set.keys.push_back(std::move(*next));
  }
  return set;
}

DeskResult<Issued> Desk::key_duplicate(const std::string& room_number, const Job& job, bool verify) {
  return room_key("duplicate", KeyRequest{room_number, {}, {}, {}}, job, verify);
}

DeskResult<Issued> Desk::key_extend(const KeyRequest& r, const Job& job, bool verify) {
  return room_key("extend", r, job, verify);
}

DeskResult<Issued> Desk::key_checkout(const std::string& room_number, const Job& job, bool verify) {
  return room_key("checkout", KeyRequest{room_number, {}, {}, {}}, job, verify);
}

// Waits first and opens the entry afterwards, like write(), but a card found by the wait is not
// read a second time.
DeskResult<ReadResult> Desk::read_card(const Job& job) {
  // The wait's own look at the slot is the read when it finds a card.
  const auto placed = card_placed(std::nullopt);
  const auto id = journal_.begin(intent("read", "", job));
  if (!id) return std::unexpected(id.error());
  if (!placed) {
    if (auto done = journal_.complete(*id, failed(placed.error())); !done) return std::unexpected(done.error());
    return std::unexpected(placed.error());
  }
  // Empty when card_wait_seconds is 0, since no swap is passed; the encoder is then asked once,
  // here.
  const auto read = *placed ? Result<CardRead>(**placed) : encoder_.read_card();
  Completion c;
  DeskResult<ReadResult> out;
  if (read) {
    c.ok = true;
    c.image = hex_text(read->image);
    c.serial = hex_text(read->serial);
    c.kind = std::string(key_of(decode(read->image).kind));
    out = ReadResult{*id, *read};
  } else {
    const std::string name = label_of(encoder_.kind());
    // An unread card is something the clerk can put right by placing one, so it gets its own
    // failure and advice; other driver errors point to the encoder.
    out = read.error().code == KELBRA_CARD_NOT_READ
              ? fail(Failure::NoCard, "No card on the " + name + " encoder: place a card and try again",
                     read.error().code)
              : fail(Failure::DeviceFailed,
                     "The card could not be read: " + read.error().message +
                         "; check that the encoder is connected, then try again",
                     read.error().code);
    c = failed(out.error());
  }
  if (auto done = journal_.complete(*id, c); !done) return std::unexpected(done.error());
  return out;
}

// Does not wait for a card. The entry is opened before the arguments are judged, so a refused call
// is journalled as well.
DeskResult<Answer> Desk::init_card(int card_type, const std::optional<std::vector<std::uint8_t>>& data,
                                   const Job& job) {
  const auto id = journal_.begin(intent("init", "", job));
  if (!id) return std::unexpected(id.error());
  const auto answer = data ? encoder_.init_card(card_type, *data) : encoder_.init_card(card_type);
  DeskResult<Answer> out;
  Completion c;
  if (answer) {
    c.ok = true;
    out = *answer;
  } else {
    // A refusal sent nothing and is about the arguments; say it as the API does.
    const bool refused = answer.error().code == KELBRA_INVALID_ARGUMENT;
    // For a refusal the API's message stands alone, without the words that would suggest the
    // encoder had tried.
    out = fail(refused ? Failure::Refused : Failure::DeviceFailed,
               refused ? answer.error().message : "The card could not be initialised: " + answer.error().message,
               driver_result_of(answer.error()));
    c = failed(out.error());
  }
  if (auto done = journal_.complete(*id, c); !done) return std::unexpected(done.error());
  return out;
}

// The room serves to label the journal entry and must be known if given; the encoder is not told
// about it.
DeskResult<Downloaded> Desk::download_records(const std::function<bool(const OpeningRecord&)>& progress,
                                              const std::string& room_number, const Job& job) {
  if (!room_number.empty())
    if (auto rm = room(room_number); !rm) return std::unexpected(rm.error());
  const auto id = journal_.begin(intent("records", room_number, job));
  if (!id) return std::unexpected(id.error());
  Downloaded out{*id, {}};
  // Each record is stored before progress is asked, so the one at which the caller says stop is
  // kept too. Without a progress function the download runs on.
  const auto count = encoder_.download_records([&](const OpeningRecord& r) {
    out.records.push_back(r);
    return !progress || progress(r);
  });
  // What arrived is kept even when the download failed halfway.
  if (auto stored = journal_.store_records(*id, out.records); !stored) return std::unexpected(stored.error());
  Completion c;
  if (count) {
    c.ok = true;
    c.message = std::to_string(out.records.size()) + " records";
  } else {
    // The journal gets the driver's plain message; the sentence with the number of records kept
    // and the advice goes to the caller below.
    c = failed(DeskError{Failure::DeviceFailed, count.error().code, count.error().message});
  }
  if (auto done = journal_.complete(*id, c); !done) return std::unexpected(done.error());
  if (!count)
    return fail(Failure::DeviceFailed,
                "The download of the opening records failed: " + count.error().message + "; the " +
                    std::to_string(out.records.size()) + " records that arrived are kept. Try again",
                count.error().code);
  return out;
}

}  // namespace kelbra::desk
