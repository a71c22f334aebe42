// The FIAS link's state machine: handshake, alive checks, resynchronisation, end.
#include "link.hpp"

#include <algorithm>

namespace kelbra::fias {

Link::Link(LinkSettings settings, std::function<WallTime()> wall_clock)
    : settings_(std::move(settings)), wall_clock_(std::move(wall_clock)) {}

Record Link::stamped(const char* type) const {
  const WallTime now = wall_clock_();
  Record r(type);
  r.add("DA", date_field(now)).add("TI", time_field(now));
  return r;
}

// Queues seven records in one go: LD, an LR for each of the five entries in kHandledRecords, then
// LA.
void Link::start(Output& out) {
  Record ld = stamped("LD");
  ld.add("V#", settings_.version).add("IF", "DL");
  out.send.push_back(std::move(ld));
  for (const auto& d : kHandledRecords) out.send.push_back(Record("LR").add("RI", d.type).add("FL", d.fields));
  out.send.push_back(stamped("LA"));
  state_ = LinkState::AwaitingAlive;
}

void Link::close(Output& out, std::string reason) {
  out.close = std::move(reason);
  state_ = LinkState::Down;
}

Link::Output Link::connected(SteadyTime now) {
  state_ = LinkState::AwaitingStart;
  last_received_ = now;
  last_alive_sent_ = now;
  return {};
}

Link::Output Link::received(const Record& record, SteadyTime now) {
  Output out;
  if (state_ == LinkState::Down) return out;
  last_received_ = now;
  const std::string& t = record.type;
  if (t == "LS") {
    if (state_ != LinkState::AwaitingStart) out.log.push_back("the PMS restarted the link (LS)");
    start(out);
  } else if (t == "LA") {
    // Ours answered, or the PMS's own alive check. Not answered once the
    // link is up, or two sides that both answer would never stop.
    if (state_ == LinkState::AwaitingAlive) {
      state_ = LinkState::Up;
      out.log.push_back("link up");
    } else if (state_ == LinkState::AwaitingStart) {
      out.log.push_back("LA before LS: waiting for the PMS to start the link");
    }
  } else if (t == "LE") {
    close(out, "the PMS ended the link (LE)");
  } else if (t == "DR") {
    // We keep no PMS data to resend: the resynchronisation is empty.
    out.send.push_back(stamped("DS"));
    out.send.push_back(stamped("DE"));
  } else if (t == "KR" || t == "KD" || t == "KM" || t == "KZ") {
    if (state_ == LinkState::AwaitingStart) out.log.push_back(t + " before the PMS started the link");
    out.requests.push_back(record);
  } else {
    out.log.push_back("ignored a " + t + " record (not a record this interface takes)");
  }
  return out;
}

Link::Output Link::tick(SteadyTime now) {
  Output out;
  if (state_ == LinkState::Down) return out;
  const auto silent = now - last_received_;
  if (silent >= settings_.silence_timeout) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(settings_.silence_timeout).count();
    close(out, state_ == LinkState::AwaitingStart ? "no LS from the PMS within " + std::to_string(s) + " s"
                                                  : "no record from the PMS for " + std::to_string(s) + " s");
    return out;
  }
  // Both times must have passed, since silence alone would send an LA on each tick. With 60 s and
  // 180 s, LA goes out after 60 s and 120 s without a record, and the check above closes the link
  // at 180 s.
  if (state_ == LinkState::Up && silent >= settings_.alive_interval &&
      now - last_alive_sent_ >= settings_.alive_interval) {
    out.send.push_back(stamped("LA"));
    last_alive_sent_ = now;
  }
  return out;
}

Link::Output Link::answer(Record record, SteadyTime) {
  Output out;
  if (state_ == LinkState::Down) {
    out.log.push_back("the link was down: not sent " + show_for_log(record));
    return out;
  }
  out.send.push_back(std::move(record));
  return out;
}

Link::Output Link::end(SteadyTime) {
  Output out;
  if (state_ == LinkState::Down) return out;
  out.send.push_back(stamped("LE"));
  close(out, "the key service ended the link");
  return out;
}

void Link::disconnected() { state_ = LinkState::Down; }

std::chrono::milliseconds Backoff::next() {
  const auto delay = next_;
  // With a maximum of 5 s the delays run 1, 2, 4, 5, 5. The inner max keeps the cap from falling
  // below kFirst.
  next_ = std::min(next_ * 2, std::max(max_, kFirst));
  return delay;
}

}  // namespace kelbra::fias
