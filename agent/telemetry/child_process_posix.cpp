#include "telemetry/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/platform.h"
#include "base/text.h"

extern char** environ;

namespace korvel {

namespace {

// Milliseconds left until `deadline`, rounded up so a wait never ends early,
// and never negative.
int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits for the child to end until `deadline`; true with its status when it
// has, false when it is still running.
bool waitForExit(pid_t pid, Clock::time_point deadline, int& status) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      status = 0;
      return true;  // not our child any more: nothing left to wait for
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

// Kills the child's whole process group (it was made its leader) and reaps
// the child. A process the kernel cannot kill at once is given a moment and
// then left behind rather than holding the caller.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  waitForExit(pid, Clock::now() + std::chrono::seconds(1), status);
}

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

Result<std::string> runCaptured(const std::string& program, const std::vector<std::string>& arguments, Duration limit) {
  const auto deadline = Clock::now() + limit;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("start " + program + ": pipe: " + errnoText(errno));
  int readFd = pipeFds[0], writeFd = pipeFds[1];

  SpawnSettings settings;
  posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&settings.actions, writeFd, 1);
  posix_spawn_file_actions_addopen(&settings.actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a kill reaches whatever it started; a clean
  // signal state, whatever this process blocks or ignores.
  posix_spawnattr_setflags(&settings.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&settings.attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&settings.attributes, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
  ::close(writeFd);
  if (spawned != 0) {
    ::close(readFd);
    return fail(Error("start " + program + ": " + errnoText(spawned),
                      spawned == ENOENT ? ErrorKind::notFound : ErrorKind::other));
  }

  auto timedOut = [&] {
    ::close(readFd);
    killAndReap(pid);
    return fail(Error(program + ": killed after " + formatDuration(limit), ErrorKind::timedOut));
  };

  std::string output;
  char buffer[4096];
  for (;;) {
    // Checked on every round, as a program that never stops printing keeps
    // the pipe ready for ever.
    if (Clock::now() >= deadline) return timedOut();
    pollfd ready{readFd, POLLIN, 0};
    int n = ::poll(&ready, 1, millisecondsUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot watch the pipe: wait for the exit below
    }
    if (n == 0) return timedOut();
    ssize_t got = ::read(readFd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(readFd);

  int status = 0;
  if (!waitForExit(pid, deadline, status)) {
    killAndReap(pid);
    return fail(Error(program + ": killed after " + formatDuration(limit), ErrorKind::timedOut));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return fail(program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return fail(program + ": killed by signal " + std::to_string(WTERMSIG(status)));
  return fail(program + ": ended abnormally");
}

Result<std::string> lookPathIn(std::string_view name, std::string_view searchPath) {
  while (true) {
    size_t end = searchPath.find(':');
    std::string_view folder = searchPath.substr(0, end);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat info{};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string_view::npos) break;
    searchPath.remove_prefix(end + 1);
  }
  return fail(Error(std::string(name) + ": executable file not found in the search path", ErrorKind::notFound));
}

Result<std::string> lookPath(std::string_view name) { return lookPathIn(name, getEnv("PATH").value_or("")); }

}  // namespace korvel
