#include "signals.h"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <thread>

namespace korvel {

// A signal handler may only do async-signal-safe work, so it writes one byte
// to a pipe; a relay thread reads it and cancels the context.
struct SignalBinding::State {
  RunContext* ctx = nullptr;
  int pipe[2] = {-1, -1};
  std::thread relay;
  struct sigaction previousInt{};
  struct sigaction previousTerm{};
  bool released = false;
  std::atomic<bool> shutdown{false};
};

namespace {

int signalPipeWrite = -1;

void onSignal(int signal) {
  int saved = errno;
  if (signalPipeWrite >= 0) {
    char byte = signal == SIGTERM ? 2 : 1;
    ssize_t ignored = ::write(signalPipeWrite, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

SignalBinding::SignalBinding(RunContext& ctx) : state_(std::make_unique<State>()) {
  state_->ctx = &ctx;
  if (::pipe2(state_->pipe, O_CLOEXEC) != 0) return;
  // The write end must never block the handler: a full pipe already holds
  // a pending request.
  ::fcntl(state_->pipe[1], F_SETFL, O_NONBLOCK);
  signalPipeWrite = state_->pipe[1];

  state_->relay = std::thread([state = state_.get()] {
    char byte;
    for (;;) {
      ssize_t n = ::read(state->pipe[0], &byte, 1);
      if (n == 1) {
        if (byte == 0) return;  // released
        if (byte == 2) state->shutdown = true;
        state->ctx->cancel();  // later requests are read and absorbed
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  });

  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &state_->previousInt);
  ::sigaction(SIGTERM, &action, &state_->previousTerm);
}

void SignalBinding::release() {
  if (state_->released || state_->pipe[1] < 0) return;
  state_->released = true;
  ::sigaction(SIGINT, &state_->previousInt, nullptr);
  ::sigaction(SIGTERM, &state_->previousTerm, nullptr);
  signalPipeWrite = -1;
  char stop = 0;
  while (::write(state_->pipe[1], &stop, 1) < 0 && errno == EINTR) {}
  if (state_->relay.joinable()) state_->relay.join();
  ::close(state_->pipe[0]);
  ::close(state_->pipe[1]);
}

SignalBinding::~SignalBinding() { release(); }

bool SignalBinding::stoppedForShutdown() const { return state_->shutdown; }

}  // namespace korvel
