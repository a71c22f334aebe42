// The event bus: listeners kept by id, each event numbered and handed to them outside the lock.
#include "service/events.hpp"

#include <utility>
#include <vector>

namespace kelbra::service {

// Subscribing, publishing and unsubscribing share one mutex, which guards the listener map and
// both counters. A publish copies the listener pointers under it and calls them after releasing
// it, so a listener can itself subscribe, publish or drop a subscription. Publishes on different
// threads may therefore reach a listener out of sequence order.
Json to_json(const Event& e) {
  Json j = {{"type", e.type}, {"sequence", e.sequence}};
  // A data field named "type" or "sequence" replaces the value set above.
  for (const auto& [key, value] : e.data.items()) j[key] = value;
  return j;
}

EventBus::Subscription::Subscription(Subscription&& o) noexcept
    : bus_(std::exchange(o.bus_, nullptr)), id_(o.id_), sequence_(o.sequence_) {}

EventBus::Subscription& EventBus::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (bus_) bus_->unsubscribe(id_);
    bus_ = std::exchange(o.bus_, nullptr);
    id_ = o.id_;
    sequence_ = o.sequence_;
  }
  return *this;
}

EventBus::Subscription::~Subscription() {
  if (bus_) bus_->unsubscribe(id_);
}

EventBus::Subscription EventBus::subscribe(Listener listener) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::make_shared<const Listener>(std::move(listener)));
  return Subscription(this, id, ++sequence_);
}

void EventBus::unsubscribe(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void EventBus::publish(std::string type, const std::function<Json()>& make_data) {
  {
    const std::lock_guard lock(mutex_);
    if (listeners_.empty()) {
      ++sequence_;
      return;
    }
  }
  // make_data runs with the mutex free, so it may use the bus itself.
  publish(std::move(type), make_data());
}

void EventBus::publish(std::string type, Json data) {
  // Shared ownership keeps a listener alive through its call even if it is unsubscribed meanwhile.
  std::vector<std::shared_ptr<const Listener>> now;
  Event e{0, std::move(type), std::move(data)};
  {
    const std::lock_guard lock(mutex_);
    e.sequence = ++sequence_;
    if (listeners_.empty()) return;
    now.reserve(listeners_.size());
    for (const auto& [id, l] : listeners_) now.push_back(l);
  }
  for (const auto& l : now) (*l)(e);
}

}  // namespace kelbra::service
