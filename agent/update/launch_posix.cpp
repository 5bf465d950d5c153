#include "update/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace korvel {

namespace {

// What the children report through the pipe when a step fails: which step
// and its errno. Nothing arrives when the program was executed.
struct ChildFailure {
  int step;
  int error;
};

enum Step { stepFork = 1, stepSession, stepDirectory, stepStreams, stepExec };

const char* stepName(int step) {
  switch (step) {
    case stepFork: return "fork";
    case stepSession: return "setsid";
    case stepDirectory: return "chdir";
    case stepStreams: return "redirect standard streams";
    default: return nullptr;
  }
}

// Runs in a forked child of a possibly multi-threaded process: only calls
// that are safe after fork, and no allocation.
[[noreturn]] void reportAndExit(int pipeFd, int step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(pipeFd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Status startDetachedProcess(const ProcessSpec& spec) {
  auto startError = [&spec](const std::string& reason) { return fail("start " + spec.program + ": " + reason); };

  // Everything the children need is prepared here: after fork they may not
  // allocate.
  std::vector<char*> argv;
  for (const std::string& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (spec.environment) {
    for (const std::string& e : *spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  const char* directory = spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str();

  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return startError(std::string("open /dev/null: ") + errnoText(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(nullFd);
    return startError(std::string("pipe: ") + errnoText(err));
  }

  // Two forks: the middle child starts a new session and forks the final
  // child, then exits at once. The final child is thus re-parented away from
  // this process (no zombie is left behind when nobody waits for it), is in
  // no process group of ours and has no controlling terminal, so a Ctrl+C at
  // our terminal does not reach it.
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(nullFd);
    ::close(report[0]);
    ::close(report[1]);
    return startError(errnoText(err));
  }
  if (middle == 0) {
    ::close(report[0]);
    if (::setsid() < 0) reportAndExit(report[1], stepSession);
    pid_t child = ::fork();
    if (child < 0) reportAndExit(report[1], stepFork);
    if (child > 0) _exit(0);

    if (directory != nullptr && ::chdir(directory) != 0) reportAndExit(report[1], stepDirectory);
    if (::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0) {
      reportAndExit(report[1], stepStreams);
    }
    // Descriptors this process opened without close-on-exec (sockets of a
    // library, say) stay with us; the report pipe is already close-on-exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Signal masks and ignored signals survive exec: give the program the
    // defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) ::signal(signal, SIG_DFL);
    ::execve(spec.program.c_str(), argv.data(), env);
    reportAndExit(report[1], stepExec);
  }

  ::close(report[1]);
  ::close(nullFd);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  closeFd(report[0]);
  if (got == sizeof failure) {
    const char* step = stepName(failure.step);
    std::string reason = errnoText(failure.error);
    return startError(step == nullptr ? reason : std::string(step) + ": " + reason);
  }
  if (got != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return startError("child failed to start");
  return {};
}

Result<std::vector<std::string>> processArguments() {
  auto content = readFile("/proc/self/cmdline");
  if (!content) return fail(content.error());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\0', start);
    if (end == std::string::npos) end = content->size();
    arguments.emplace_back(content->substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

bool sameEnvironmentName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace korvel
