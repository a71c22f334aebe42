// The wait for a card at the shell: on a terminal one line, updated, with the
// time left; elsewhere one line once. Ctrl-C (on Windows Ctrl-Break too)
// during the wait ends it, so that the journal says the job was cancelled and
// nothing was written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "desk/card_wait.hpp"
#include "util/platform.hpp"

namespace kelbra::cli {

class CardPrompt final : public desk::SleepingWaiter {
 public:
  CardPrompt();
  ~CardPrompt() override;
  void waiting(const desk::CardWanted& wanted) override;
  bool pause(std::chrono::milliseconds d) override;
  bool over(desk::WaitEnd end) override;

 private:
  // The countdown's line, over the one shown before; empty clears it.
  void show(const std::string& line);
  bool interrupted() const;

  bool terminal_;
  bool escapes_;                                   // the terminal clears a line on "\x1b[K"
  bool told_ = false;                              // off a terminal: the one line was written
  std::size_t shown_ = 0;                          // the length of the line shown
  std::optional<util::InterruptCatch> interrupt_;  // while a wait is shown
};

}  // namespace kelbra::cli
