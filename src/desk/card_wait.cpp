#include "desk/card_wait.hpp"

#include <algorithm>

#include "desk/desk.hpp"

namespace kelbra::desk {

bool SleepingWaiter::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock, d, [&] { return cancelled_; });
  return !cancelled_;
}

bool SleepingWaiter::over(WaitEnd) {
  const std::lock_guard lock(mutex_);
  return !cancelled_;
}

void SleepingWaiter::cancel() {
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  woken_.notify_all();
}

void SleepingWaiter::rearm() {
  const std::lock_guard lock(mutex_);
  cancelled_ = false;
}

DeskResult<CardRead> wait_for_card(const Encoder& encoder, const util::Clock& clock, std::chrono::seconds limit,
                                   CardWaiter& waiter, const std::optional<CardSwap>& swap) {
  using namespace std::chrono;
  const std::string name = label_of(encoder.kind());
  const auto deadline = clock.now() + limit;
  // The card a key set was just written to must leave the slot, or another take its place.
  bool emptied = !swap;
  bool shown = false;
  seconds last_shown{-1};
  for (;;) {
    const auto checked_at = clock.now();
    auto read = encoder.read_card();
    if (read) {
      const bool other = swap && swap->previous && read->serial != *swap->previous;
      if (emptied || other) {
        if (shown && !waiter.over(WaitEnd::Placed))
          return fail(Failure::Cancelled, "The wait for a card was cancelled; nothing was written");
        return std::move(*read);
      }
    } else if (read.error().code == KELBRA_CARD_NOT_READ) {
      emptied = true;
    } else {
      if (shown) (void)waiter.over(WaitEnd::Failed);
      return fail(Failure::DeviceFailed,
                  "The " + name + " encoder did not answer while waiting for a card: " + read.error().message +
                      "; check that it is connected, then try again",
                  read.error().code);
    }
    const auto now = clock.now();
    if (now >= deadline) {
      if (shown) (void)waiter.over(WaitEnd::TimedOut);
      const std::string what = emptied ? "No card" : "No other card";
      if (limit == seconds::zero())
        return fail(Failure::NoCard,
                    emptied ? "No card on the " + name + " encoder: place a card and try again"
                            : "The card just written still lies on the " + name +
                                  " encoder: take it off, place the next card and try again",
                    KELBRA_CARD_NOT_READ);
      return fail(Failure::NoCard,
                  what + " placed on the " + name + " encoder within " + std::to_string(limit.count()) +
                      " s: place a card and try again",
                  KELBRA_CARD_NOT_READ);
    }
    const auto left = ceil<seconds>(deadline - now);
    if (left != last_shown) {
      waiter.waiting({name, left, !emptied});
      shown = true;
      last_shown = left;
    }
    const auto next_check = std::min(checked_at + kCardCheckEvery, deadline);
    const auto pause = std::max(milliseconds::zero(), ceil<milliseconds>(next_check - now));
    if (!waiter.pause(pause)) {
      (void)waiter.over(WaitEnd::Cancelled);
      return fail(Failure::Cancelled, "The wait for a card was cancelled; nothing was written");
    }
  }
}

}  // namespace kelbra::desk
