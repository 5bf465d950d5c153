#include "update/swap_rename.h"

namespace korvel {

Status renameWithRetries(const std::function<RenameAttempt()>& attempt, int tries, const std::function<void()>& pause) {
  for (int made = 1;; ++made) {
    RenameAttempt outcome = attempt();
    if (outcome.status || !outcome.passing || made >= tries) return std::move(outcome.status);
    pause();
  }
}

}  // namespace korvel
