// Web desk sessions. `kelbra desk` asks the service for a one-time link for
// its token; opening it trades the link's ticket for a session id that only
// ever travels in an HttpOnly cookie, so the page never holds a token. A
// session is bound to the token itself (its id: the hash the token file
// keeps), never to its name: a token revoked and made again under the same
// name is another token, and the old one's sessions end with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kelbra::service::web {

struct SessionLimits {
  std::chrono::seconds link_life{60};    // a link not opened by then is worthless
  std::chrono::seconds idle{12 * 3600};  // a shift; a session unused this long ends
  std::size_t most_sessions = 256;       // past it the session idle longest ends
};

class Sessions {
 public:
  using Limits = SessionLimits;

  // clock: when links and sessions were issued and used; it outlives them.
  explicit Sessions(Limits limits = {}, const util::Clock& clock = util::machine_clock());

  // A fresh ticket (64 hex digits) that redeem() takes once.
  std::string issue_link(const std::string& token_id);
  // The new session's id, or nothing for a ticket unknown, used or expired.
  std::optional<std::string> redeem(std::string_view ticket);
  // The token id a live session was opened with; using a session keeps it alive.
  std::optional<std::string> token_of(std::string_view session_id);
  // The same without counting as a use: an open event stream asks this, and
  // must not keep an idle session alive.
  std::optional<std::string> peek(std::string_view session_id);
  void end(std::string_view session_id);
  // Ends every session and link of a token, e.g. when it is revoked.
  void end_all(std::string_view token_id);
  // Ends every session and link whose token no longer stands.
  void end_unless(const std::function<bool(const std::string& token_id)>& stands);
  const Limits& limits() const { return limits_; }

  // Called, outside the lock, after a session was ended by end(), end_all()
  // or to make room: the server then closes the streams it had opened.
  // Sessions that merely expire are found by the streams' own checks.
  using Ended = std::function<void()>;
  void on_end(Ended listener);

 private:
  struct Entry {
    std::string token;
    util::Instant last;  // issued (tickets) or last used (sessions)
  };
  void expire(util::Instant now);
  void ended();

  Limits limits_;
  const util::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> tickets_;
  std::map<std::string, Entry, std::less<>> sessions_;
  Ended on_end_;
};

// 32 bytes from the operating system's random source, as 64 hex digits.
std::string random_id();

}  // namespace kelbra::service::web
