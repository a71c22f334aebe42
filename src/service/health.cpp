// The service's uptime, listeners, front ends and readiness.
#include "service/health.hpp"

#include <algorithm>

#include "service/front_end.hpp"
#include "service/job_service.hpp"

namespace kelbra::service {

ServiceHealth::ServiceHealth() = default;

void ServiceHealth::set_listeners(std::vector<std::string> addresses) {
  const std::lock_guard lock(mutex_);
  listeners_ = std::move(addresses);
}

void ServiceHealth::add(const FrontEnd& front_end, bool running) {
  const std::lock_guard lock(mutex_);
  front_ends_.push_back({&front_end, running});
}

void ServiceHealth::replace(const FrontEnd* was, const FrontEnd* now, bool running) {
  const std::lock_guard lock(mutex_);
  const auto at = std::ranges::find(front_ends_, was, &Entry::front_end);
  if (at != front_ends_.end()) {
    if (now)
      *at = {now, running};
    else
      front_ends_.erase(at);
  } else if (now) {
    front_ends_.push_back({now, running});
  }
}

void ServiceHealth::set_ready(bool ready) {
  const std::lock_guard lock(mutex_);
  ready_ = ready;
}

void ServiceHealth::set_journal_check(JournalCheck state, std::string why) {
  const std::lock_guard lock(mutex_);
  journal_check_ = state;
  journal_failure_ = std::move(why);
}

ServiceHealth::JournalCheck ServiceHealth::journal_check() const {
  const std::lock_guard lock(mutex_);
  return journal_check_;
}

Json ServiceHealth::journal() const {
  const std::lock_guard lock(mutex_);
  constexpr const char* kWords[] = {"running", "passed", "failed"};
  Json out = {{"check", kWords[static_cast<int>(journal_check_)]}};
  if (journal_check_ == JournalCheck::Failed) out["message"] = journal_failure_;
  return out;
}

ServiceHealth::Readiness ServiceHealth::readiness(const JobService& jobs) const {
  const std::lock_guard lock(mutex_);
  Readiness out;
  for (const Entry& e : front_ends_)
    if (!e.running && !e.front_end->optional()) out.down.push_back(e.front_end->name());
  if (journal_check_ == JournalCheck::Failed) out.down.push_back("journal");
  out.ready = ready_ && out.down.empty() && jobs.accepting();
  return out;
}

std::int64_t ServiceHealth::uptime_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
}

Json ServiceHealth::front_ends() const {
  const std::lock_guard lock(mutex_);
  Json out = Json::object();
  out["http"] = {{"up", !listeners_.empty()}, {"optional", false}, {"listeners", listeners_}};
  for (const Entry& e : front_ends_) {
    Json f = {{"up", e.running}, {"optional", e.front_end->optional()}};
    if (e.running) f.update(e.front_end->state());
    out[e.front_end->name()] = std::move(f);
  }
  return out;
}

}  // namespace kelbra::service
