// Web desk sessions and their one-time sign-in links.
#include "service/web/sessions.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "util/hex.hpp"
#include "util/platform.hpp"

namespace kelbra::service::web {

// Hands out single-use tickets and trades them for session ids, keeping both in maps guarded by
// one mutex. issue_link() stores a ticket with its token id, redeem() moves that token id into a
// new session, and token_of() or peek() looks it up later. Each of these four drops stale entries
// first, so expiry needs no timer. Removals other than expiry report through ended(), which takes
// the mutex itself and so must be called with it released.
std::string random_id() {
  std::array<std::uint8_t, 32> bytes{};
  util::random_bytes(bytes);
  return hex::lower_text(bytes);
}

Sessions::Sessions(Limits limits, const util::Clock& clock) : limits_(limits), clock_(clock) {}

// The caller holds mutex_. An entry goes as soon as its age reaches the limit: with a 60 s
// link_life, a link issued at 12:00:00 is gone at 12:01:00.
void Sessions::expire(util::Instant now) {
  std::erase_if(tickets_, [&](const auto& t) { return now - t.second.last >= limits_.link_life; });
  std::erase_if(sessions_, [&](const auto& s) { return now - s.second.last >= limits_.idle; });
}

std::string Sessions::issue_link(const std::string& token_id) {
  std::string ticket = random_id();
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  expire(now);
  tickets_[ticket] = {token_id, now};
  return ticket;
}

std::optional<std::string> Sessions::redeem(std::string_view ticket) {
  std::string id = random_id();
  std::unique_lock lock(mutex_);
  const auto now = clock_.now();
  expire(now);
  auto t = tickets_.find(ticket);
  if (t == tickets_.end()) return std::nullopt;
  std::string token = std::move(t->second.token);
  tickets_.erase(t);  // once only, whatever follows
  bool evicted = false;
  // At a limit of 256, a sign-in that finds 256 sessions drops the one with the smallest last, so
  // the count stays at 256.
  if (sessions_.size() >= limits_.most_sessions) {
    auto oldest = std::ranges::min_element(sessions_, {}, [](const auto& s) { return s.second.last; });
    sessions_.erase(oldest);
    evicted = true;
  }
  sessions_[id] = {std::move(token), now};
  // ended() locks mutex_ again, and std::mutex is not recursive: calling it under this lock would
  // deadlock.
  lock.unlock();
  if (evicted) ended();
  return id;
}

std::optional<std::string> Sessions::token_of(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  expire(now);
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return std::nullopt;
  s->second.last = now;
  return s->second.token;
}

std::optional<std::string> Sessions::peek(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  expire(clock_.now());
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return std::nullopt;
  return s->second.token;
}

void Sessions::end(std::string_view session_id) {
  {
    std::lock_guard lock(mutex_);
    auto s = sessions_.find(session_id);
    if (s == sessions_.end()) return;
    sessions_.erase(s);
  }
  ended();
}

void Sessions::end_all(std::string_view token_id) {
  end_unless([token_id](const std::string& token) { return token != token_id; });
}

// stands is asked outside the lock: it may take the token store's.
void Sessions::end_unless(const std::function<bool(const std::string& token_id)>& stands) {
  std::set<std::string> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, t] : tickets_) tokens.insert(t.token);
    for (const auto& [id, s] : sessions_) tokens.insert(s.token);
  }
  // What remains are the tokens that no longer stand. A ticket redeemed while the lock was free is
  // still caught below, because its session carries the same token.
  std::erase_if(tokens, stands);
  if (tokens.empty()) return;
  std::size_t gone = 0;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(tickets_, [&](const auto& t) { return tokens.contains(t.second.token); });
    gone = std::erase_if(sessions_, [&](const auto& s) { return tokens.contains(s.second.token); });
  }
  // Links alone going away are not reported, since no session ended.
  if (gone > 0) ended();
}

void Sessions::on_end(Ended listener) {
  std::lock_guard lock(mutex_);
  on_end_ = std::move(listener);
}

void Sessions::ended() {
  Ended listener;
  {
    std::lock_guard lock(mutex_);
    // Calling a copy lets the listener use this object, even on_end(), without deadlock.
    listener = on_end_;
  }
  if (listener) listener();
}

}  // namespace kelbra::service::web
