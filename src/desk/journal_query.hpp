// The one query of the journal, for every reader: the HTTP journal, the web
// desk through it, and `kelbra journal`; and the one reading of the filter
// words they give it as text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kelbra::desk {

// The journal newest first: every state change of the service's jobs, and
// the cards written or read without the service (an entry with no job), so
// that a key made at a desk's command line shows beside the service's. Every
// filter is answered by an index. Operations and states are the journal's
// words (desk/vocabulary.hpp); older words are taken too.
struct JournalQuery {
  std::optional<std::string> encoder{}, operation{}, state{}, actor{}, reference{}, room{};
  std::optional<std::uint64_t> job{};
  bool finished_only = false;    // entries that end a job, and desk entries no longer pending
  std::string since{}, until{};  // UTC text prefixes; "" for no bound
  std::int64_t before = 0;       // paging back: entries older than this cursor; 0 for the newest
  // Paging on, oldest first: entries newer than after, a cursor of a page
  // read this way, or the id of a desk entry (its paging of earlier
  // versions); 0 from the first entry.
  bool oldest_first = false;
  std::int64_t after = 0;
  std::size_t offset = 0;
  std::size_t limit = 50;
  bool count = true;  // total counts every match, before and offset aside (an index scan); false skips it
};

// The filter words as a reader gives them, each unset when not given: the
// HTTP journal's query parameters and `kelbra journal`'s options alike.
struct JournalWords {
  std::optional<std::string> encoder, operation, state, actor, reference, room, job, since, until, before, after;
};

// Which word was refused, and why: "\"x\" refused: ..." (the caller names the
// word as its reader knows it, a parameter or an option).
struct WordRefused {
  std::string word, message;
};

// The query the words ask for; limit, offset and finished_only are the
// reader's. A time YYYY-MM-DD[Thh[:mm[:ss[.mmm]]]] ending in Z is UTC;
// without, a wall time in zone (until 2026-12-23 takes in the whole day).
std::expected<JournalQuery, WordRefused> journal_query(const JournalWords& words, const util::TimeZone& zone);

}  // namespace kelbra::desk
