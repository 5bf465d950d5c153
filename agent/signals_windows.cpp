#include "signals.h"

#include <windows.h>

#include <atomic>

#include "signals_windows.h"

namespace korvel {

struct SignalBinding::State {
  RunContext* ctx = nullptr;
  HANDLE runReturned = nullptr;  // manual-reset event, set by release()
  bool released = false;
  DWORD session = 1;  // this process's session; not 0 when it cannot be read
  std::atomic<bool> shutdown{false};
};

namespace {

std::atomic<SignalBinding::State*> bound{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) { return handleConsoleEvent(event) ? TRUE : FALSE; }

}  // namespace

ConsoleEventAction consoleEventAction(DWORD event, DWORD session) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: return ConsoleEventAction::stop;
    case CTRL_LOGOFF_EVENT: return session == 0 ? ConsoleEventAction::ignore : ConsoleEventAction::stop;
    default: return ConsoleEventAction::pass;
  }
}

bool handleConsoleEvent(DWORD event) {
  SignalBinding::State* state = bound.load();
  if (state == nullptr) return false;
  switch (consoleEventAction(event, state->session)) {
    case ConsoleEventAction::stop:
      if (event == CTRL_SHUTDOWN_EVENT) state->shutdown = true;
      state->ctx->cancel();
      // Windows ends the process once this handler returns (for close,
      // logoff and shutdown at once; for Ctrl+C a second press would be
      // absorbed anyway). Hold it until the run has cleaned up.
      WaitForSingleObject(state->runReturned, INFINITE);
      return true;
    // Handled, so the system's handler does not end the process.
    case ConsoleEventAction::ignore: return true;
    case ConsoleEventAction::pass: return false;
  }
  return false;
}

SignalBinding::SignalBinding(RunContext& ctx) : state_(std::make_unique<State>()) {
  state_->ctx = &ctx;
  state_->runReturned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) state_->session = session;
  bound.store(state_.get());
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void SignalBinding::release() {
  if (state_->released) return;
  state_->released = true;
  SetEvent(state_->runReturned);
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  // The event stays open: a handler thread may still be returning through
  // it, and the process is about to exit.
}

SignalBinding::~SignalBinding() {
  release();
  // The state outlives nothing that may still read it: handlers read it
  // through `bound`, which is cleared only here, after they were released.
  bound.store(nullptr);
}

bool SignalBinding::stoppedForShutdown() const { return state_->shutdown; }

}  // namespace korvel
