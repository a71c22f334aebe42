// Waiting for a card: a job that finds the encoder's slot empty waits some
// seconds for the clerk to place one, checking with the cheapest exchange
// there is (a card read: one write and one read on the D12C encoder), at a
// pace the encoder takes without strain.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "desk/error.hpp"
#include "kelbra/kelbra.hpp"
#include "util/clock.hpp"

namespace kelbra::desk {

// Between two looks at the slot, from the start of one to the start of the next.
inline constexpr std::chrono::milliseconds kCardCheckEvery{500};
// The most a desk may be configured to wait ([desk] card_wait_seconds).
inline constexpr int kMostCardWaitSeconds = 300;

// What the clerk is asked for while a job waits.
struct CardWanted {
  std::string encoder;          // "D12C"
  std::chrono::seconds left{};  // rounded up; shown as a countdown
  // The card just written still lies there: take it off and place the next.
  bool next = false;
};

enum class WaitEnd : std::uint8_t { Placed, TimedOut, Cancelled, Failed };

// How a wait is shown and ended: the CLI prompts on its terminal, the key
// service publishes events and takes a cancel, a test moves its clock.
class CardWaiter {
 public:
  virtual ~CardWaiter() = default;
  // As the wait begins and each time the whole seconds left change.
  virtual void waiting(const CardWanted& wanted) = 0;
  // Sleeps up to d; false: the wait was cancelled.
  virtual bool pause(std::chrono::milliseconds d) = 0;
  // A wait that was shown is over. For Placed: false when a cancel came
  // first, and then nothing is written.
  virtual bool over(WaitEnd end) = 0;
};

// Sleeps for real, shows nothing, and may be cancelled from another thread.
class SleepingWaiter : public CardWaiter {
 public:
  void waiting(const CardWanted&) override {}
  bool pause(std::chrono::milliseconds d) override;
  bool over(WaitEnd end) override;
  // Ends the wait under way (or the next one); false when none can be ended.
  void cancel();
  // A new job's wait: forget an earlier cancel.
  void rearm();

 protected:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

// The card a key set was written to: the next key waits for another.
struct CardSwap {
  std::optional<std::array<std::uint8_t, 4>> previous;  // its serial, when one was read
};

// Reads the slot until a card is there (and, with swap, until the card
// before was taken off or another lies there), for at most `limit` by
// `clock`; returns that read. With a limit of 0 it looks once. Refused
// NoCard when none came in time, Cancelled when the waiter was cancelled;
// DeviceFailed when the encoder did not answer.
DeskResult<CardRead> wait_for_card(const Encoder& encoder, const util::Clock& clock, std::chrono::seconds limit,
                                   CardWaiter& waiter, const std::optional<CardSwap>& swap = std::nullopt);

}  // namespace kelbra::desk
