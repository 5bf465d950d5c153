#include "update/swap_rename.h"

#include <thread>

namespace korvel {

Status renameWithRetries(const std::function<RenameAttempt()>& attempt, int tries, const std::function<void()>& pause) {
  for (int made = 1;; ++made) {
    RenameAttempt outcome = attempt();
    if (outcome.status || !outcome.passing || made >= tries) return std::move(outcome.status);
    pause();
  }
}

Status swapRenameOpen(File& file, const std::string& to) {
  auto attempt = [&]() -> RenameAttempt {
    bool passing = false;
    Status renamed = file.renameTo(to, passing);
    return {std::move(renamed), passing};
  };
  return renameWithRetries(attempt, swapRenameTries, [] { std::this_thread::sleep_for(swapRenamePause); });
}

}  // namespace korvel
