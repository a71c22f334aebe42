#include "card_prompt.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "util/platform.hpp"

namespace kelbra::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_interrupt(int) { interrupted = 1; }

// Ctrl-C is taken only while a wait is shown: elsewhere it ends the tool as ever.
using Handler = void (*)(int);
Handler previous = SIG_DFL;

// How often a wait looks whether Ctrl-C was pressed.
constexpr std::chrono::milliseconds kInterruptCheck{100};

}  // namespace

CardPrompt::CardPrompt() : terminal_(util::is_terminal(stderr)) {}

CardPrompt::~CardPrompt() = default;

void CardPrompt::waiting(const desk::CardWanted& w) {
  if (!line_open_) {
    interrupted = 0;
    previous = std::signal(SIGINT, on_interrupt);
  }
  const std::string ask = w.next ? "Take the card off the " + w.encoder + " encoder and place the next one"
                                 : "Place a card on the " + w.encoder + " encoder";
  if (terminal_) {
    // \r and a clear to the end of the line: the countdown stays on one line.
    std::cerr << "\r" << ask << ": " << w.left.count() << " s left (Ctrl-C to stop)\x1b[K" << std::flush;
  } else if (!told_) {
    std::cerr << "kelbra: " << ask << "; waiting up to " << w.left.count() << " s\n" << std::flush;
    told_ = true;
  }
  line_open_ = true;
}

bool CardPrompt::pause(std::chrono::milliseconds d) {
  while (d > std::chrono::milliseconds::zero()) {
    if (interrupted) {
      cancel();
      return false;
    }
    const auto step = std::min(d, kInterruptCheck);
    if (!SleepingWaiter::pause(step)) return false;
    d -= step;
  }
  if (interrupted) cancel();
  return !interrupted;
}

bool CardPrompt::over(desk::WaitEnd end) {
  if (line_open_) {
    std::signal(SIGINT, previous);
    if (terminal_) std::cerr << "\r\x1b[K" << std::flush;
    line_open_ = false;
    told_ = false;
  }
  if (end == desk::WaitEnd::Placed && interrupted) return false;
  return SleepingWaiter::over(end);
}

}  // namespace kelbra::cli
