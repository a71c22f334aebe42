// The service's reload: its file read again, what can change while it runs
// applied, the rest named as waiting for a restart.
#include <algorithm>
#include <exception>
#include <set>
#include <string_view>

#include "config/section.hpp"
#include "service/config_changes.hpp"
#include "service/service.hpp"

namespace kelbra::service {

namespace {

// A refusal as a start words it ("...; correct the file and start again"),
// worded for a reload.
std::string refused(std::string why) {
  if (why.ends_with(config::kCorrectTheFile)) why.resize(why.size() - config::kCorrectTheFile.size());
  return "warning: reload refused: " + why + "; correct the file and reload again (the running settings are kept)";
}

// [mqtt]'s keys of the forwarding to other desks, which a reload leaves as they are.
constexpr std::string_view kForwardingKeys[] = {"forward_as", "forward_seconds", "resend_seconds"};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

void Service::reload(const std::string& by) {
  // Tokens are read again whenever their file changes; a reload looks now.
  const std::size_t tokens = tokens_->list().size();
  if (config_.file.empty()) {
    log_("reloaded (" + by + "): tokens " + std::to_string(tokens) +
         "; no configuration file, so nothing else to read again");
    return;
  }
  // The whole file as a start would read it, before anything changes.
  auto next = Configuration::read(config_.file);
  if (!next) return log_(refused(next.error()));
  // The front ends' sections against those they run with now; the others
  // against the file the service started with, which they still run with.
  const auto changes = config_changes(applied_text_, next->text, config_.file.string());
  const auto since_start = config_changes(config_.text, next->text, config_.file.string());
  if (!changes || !since_start) return log_(refused((changes ? since_start : changes).error()));
  // The front ends as the new file makes them, none started.
  std::vector<std::unique_ptr<FrontEnd>> fresh;
  try {
    fresh = make_front_ends(*next);
  } catch (const std::exception& e) {
    return log_(refused(e.what()));
  }
  std::set<std::string> front_end_sections;  // running or made by the new file
  for (const auto* list : {&front_ends_, &fresh})
    for (const auto& f : *list) front_end_sections.insert(f->name());
  std::vector<std::string> changed, waiting;
  for (const SectionChange& c : *changes)
    if (front_end_sections.contains(c.section)) reload_front_end(c.section, fresh, changed);
  for (const SectionChange& c : *since_start) {
    if (front_end_sections.contains(c.section)) {
      // The forwarding's keys sit in [mqtt] but belong to the executor the
      // queues run their jobs through, made once at the start.
      std::vector<std::string> forwarding;
      for (const std::string& key : c.keys)
        if (c.section == "mqtt" && std::ranges::find(kForwardingKeys, key) != std::end(kForwardingKeys))
          forwarding.push_back(key);
      if (forwarding.empty()) continue;
      log_("warning: reload: [mqtt] " + joined(forwarding) +
           " changed; jobs of other desks' workstations go on being forwarded as the service started until it is "
           "restarted (systemctl restart kelbra)");
      waiting.push_back("[mqtt] " + joined(forwarding));
      continue;
    }
    const std::string what = "[" + c.section + "]" + (c.keys.empty() ? "" : " " + joined(c.keys));
    log_("warning: reload: " + what +
         " changed; the service goes on with the values it started with until it "
         "is restarted (systemctl restart kelbra)");
    waiting.push_back("[" + c.section + "]");
  }
  applied_text_ = next->text;
  log_("reloaded (" + by + "): tokens " + std::to_string(tokens) + "; " +
       (changed.empty() ? std::string("no front end changed") : "front ends changed: " + joined(changed)) +
       (waiting.empty() ? "" : "; waiting for a restart: " + joined(waiting)));
}

// The front end name runs again with its new section, or, when that cannot
// start, with the settings it ran with; a section dropped stops it.
void Service::reload_front_end(const std::string& name, std::vector<std::unique_ptr<FrontEnd>>& fresh,
                               std::vector<std::string>& done) {
  const auto named = [&name](const auto& f) { return f->name() == name; };
  const auto old_at = std::ranges::find_if(front_ends_, named);
  const auto new_at = std::ranges::find_if(fresh, named);
  FrontEnd* old = old_at == front_ends_.end() ? nullptr : old_at->get();
  std::unique_ptr<FrontEnd> now = new_at == fresh.end() ? nullptr : std::move(*new_at);
  if (new_at != fresh.end()) fresh.erase(new_at);
  // Shown as down while it changes: nothing reads its state meanwhile.
  if (old) {
    health_.replace(old, old, false);
    old->stop();
  }
  if (!now) {
    health_.replace(old, nullptr, false);
    front_ends_.erase(old_at);
    done.push_back(name + " (stopped: its section is gone)");
    return;
  }
  const auto started = now->start();
  if (started) {
    health_.replace(old, now.get(), true);
    if (old) front_ends_.erase(old_at);
    front_ends_.push_back(std::move(now));
    done.push_back(name);
    return;
  }
  if (!old) {
    log_("warning: reload: front end " + name + " did not start: " + started.error() +
         "; the service runs on without it");
    return;
  }
  const auto again = old->start();
  health_.replace(old, old, again.has_value());
  if (again)
    log_("warning: reload: front end " + name + " refused its new settings (" + started.error() +
         "); it runs on with the ones it had");
  else
    log_("error: reload: front end " + name + " did not start with its new settings (" + started.error() +
         ") nor again with the old ones (" + again.error() + "); it is down until the service is restarted");
}

}  // namespace kelbra::service
