// The wait for a card at the shell: on a terminal one line, updated, with the
// time left; elsewhere one line once. Ctrl-C during the wait ends it, so that
// the journal says the job was cancelled and nothing was written.
#pragma once

#include "desk/card_wait.hpp"

namespace kelbra::cli {

class CardPrompt final : public desk::SleepingWaiter {
 public:
  CardPrompt();
  ~CardPrompt() override;
  void waiting(const desk::CardWanted& wanted) override;
  bool pause(std::chrono::milliseconds d) override;
  bool over(desk::WaitEnd end) override;

 private:
  bool terminal_;
  bool told_ = false;  // off a terminal: the one line was written
  bool line_open_ = false;
};

}  // namespace kelbra::cli
