// Events for whoever listens (the WebSocket stream, front ends): job state
// changes, keys issued, cards placed or removed and faults staged on the
// emulator, download progress. Publishing never waits for a listener.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service/json.hpp"

namespace kelbra::service {

// type: "job", "key_issued", "card_placed", "card_removed", "faults_staged", "download_progress";
// data: the event's fields (to_json adds "type" and a sequence number).
struct Event {
  std::uint64_t sequence = 0;
  std::string type;
  Json data;
};

Json to_json(const Event& e);

class EventBus {
 public:
  using Listener = std::function<void(const Event&)>;

  // Unsubscribes when destroyed. A listener may still be called once after
  // that, from a publish already under way, so it must not own what it reaches.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    // A number of the bus's own sequence taken as it subscribed: below every
    // event it is given, so a greeting the subscriber sends first has its place.
    [[nodiscard]] std::uint64_t sequence() const { return sequence_; }
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class EventBus;
    Subscription(EventBus* bus, std::uint64_t id, std::uint64_t sequence) : bus_(bus), id_(id), sequence_(sequence) {}
    EventBus* bus_ = nullptr;
    std::uint64_t id_ = 0;
    std::uint64_t sequence_ = 0;
  };

  [[nodiscard]] Subscription subscribe(Listener listener);
  void publish(std::string type, Json data);
  // The same, with the data made only when someone listens.
  void publish(std::string type, const std::function<Json()>& make_data);

 private:
  void unsubscribe(std::uint64_t id);
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::uint64_t sequence_ = 0;
  std::map<std::uint64_t, std::shared_ptr<const Listener>> listeners_;
};

}  // namespace kelbra::service
