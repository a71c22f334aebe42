#include "card_prompt.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "util/platform.hpp"

namespace kelbra::cli {

namespace {

// How often a wait looks whether Ctrl-C was pressed.
constexpr std::chrono::milliseconds kInterruptCheck{100};

}  // namespace

CardPrompt::CardPrompt()
    : terminal_(util::is_terminal(stderr)), escapes_(terminal_ && util::enable_escape_sequences(stderr)) {}

CardPrompt::~CardPrompt() = default;

void CardPrompt::show(const std::string& line) {
  // \r and a clear to the end of the line keep the countdown on one line; a
  // console that takes no escape sequences gets spaces over what was longer.
  if (escapes_) {
    std::cerr << "\r" << line << "\x1b[K" << std::flush;
  } else {
    std::cerr << "\r" << line << std::string(shown_ > line.size() ? shown_ - line.size() : 0, ' ')
              << (line.empty() ? "\r" : "") << std::flush;
  }
  shown_ = line.size();
}

void CardPrompt::waiting(const desk::CardWanted& w) {
  // Ctrl-C is taken only while a wait is shown: elsewhere it ends the tool as ever.
  if (!interrupt_) interrupt_.emplace();
  const std::string ask = w.next ? "Take the card off the " + w.encoder + " encoder and place the next one"
                                 : "Place a card on the " + w.encoder + " encoder";
  if (terminal_) {
    show(ask + ": " + std::to_string(w.left.count()) + " s left (Ctrl-C to stop)");
  } else if (!told_) {
    std::cerr << "kelbra: " << ask << "; waiting up to " << w.left.count() << " s\n" << std::flush;
    told_ = true;
  }
}

bool CardPrompt::interrupted() const { return interrupt_ && interrupt_->caught(); }

bool CardPrompt::pause(std::chrono::milliseconds d) {
  while (d > std::chrono::milliseconds::zero()) {
    if (interrupted()) {
      cancel();
      return false;
    }
    const auto step = std::min(d, kInterruptCheck);
    if (!SleepingWaiter::pause(step)) return false;
    d -= step;
  }
  if (interrupted()) cancel();
  return !interrupted();
}

bool CardPrompt::over(desk::WaitEnd end) {
  const bool stopped = interrupted();
  if (interrupt_) {
    interrupt_.reset();
    if (terminal_) show("");
    told_ = false;
  }
  if (end == desk::WaitEnd::Placed && stopped) return false;
  return SleepingWaiter::over(end);
}

}  // namespace kelbra::cli
