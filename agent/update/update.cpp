#include "update/update.h"

#include <algorithm>
#include <thread>

#include "base/event_log.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"
#include "update/publisher.h"
#include "update/service_start.h"
#include "update/sha256.h"

namespace korvel {

namespace {

// The size of the one buffer an install streams through; the memory it
// needs does not grow with the executable's size.
constexpr size_t copyBufferSize = size_t{64} * 1024;

}  // namespace

namespace {

bool isUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64Marker = "base64:";

std::string toBase64(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += base64Alphabet[(v >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += base64Alphabet[(v >> 18) & 63];
    out += base64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++padding;
        v <<= 6;
        continue;
      }
      size_t digit = base64Alphabet.find(c);
      if (digit == std::string_view::npos || padding > 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(digit);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace

std::string encodeUpdateArguments(const std::vector<std::string>& arguments) {
  const bool text = std::all_of(arguments.begin(), arguments.end(), [](const std::string& a) { return isUtf8(a); });
  std::string out(text ? "" : base64Marker);
  json::JsonWriter writer(out);
  writer.beginArray();
  for (const std::string& argument : arguments) writer.string(text ? argument : toBase64(argument));
  writer.endArray();
  return out;
}

std::vector<std::string> decodeUpdateArguments(const std::optional<std::string>& value) {
  if (!value || value->empty()) return {};
  std::string_view json = *value;
  const bool encoded = json.starts_with(base64Marker);
  if (encoded) json.remove_prefix(base64Marker.size());
  std::vector<std::string> arguments;
  if (!json::decodeStrict(json, arguments)) return {};
  if (encoded) {
    for (std::string& argument : arguments) {
      auto bytes = fromBase64(argument);
      if (!bytes) return {};
      argument = std::move(*bytes);
    }
  }
  return arguments;
}

std::string updateResultPath(const std::string& statePath) { return statePath + ".update-result"; }
std::string updateHealthPath(const std::string& statePath) { return statePath + ".update-health"; }

namespace {

constexpr std::string_view helperSuffix = ".helper";
constexpr std::string_view freshSuffix = ".new";

// Copies `from` to a fresh file `to` (created new, never through what was
// there), flushed to disk. With `digest`, the bytes copied must have that
// SHA-256 (any letter case); the copy is then the verified file. The fresh
// file is returned open (on Windows nobody may write it meanwhile) so the
// caller can keep it so until it is in place.
Result<std::unique_ptr<File>> copyToFreshFile(SwapFiles& files, const std::string& from, const std::string& to,
                                              std::string_view digest = {}) {
  auto source = files.openForCopy(from);
  if (!source) return fail(source.error());
  auto copy = files.createNew(to, executableMode);
  if (!copy) return fail(copy.error());
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  std::unique_ptr<char[]> buffer(new char[copyBufferSize]);
  for (;;) {
    auto got = (*source)->read(buffer.get(), copyBufferSize);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    std::string_view chunk(buffer.get(), *got);
    if (auto stored = (*copy)->write(chunk); !stored) return fail(stored.error());
    if (!digest.empty()) {
      if (auto hashed = hash->update(chunk); !hashed) return fail(hashed.error());
    }
  }
  if (!digest.empty()) {
    auto actual = hash->hexDigest();
    if (!actual) return fail(actual.error());
    if (!equalFoldAscii(*actual, digest)) return fail("update checksum does not match");
  }
  if (auto synced = (*copy)->sync(); !synced) return fail(synced.error());
  return std::move(*copy);
}

class RealSwapFiles final : public SwapFiles {};

}  // namespace

Status startUpdateHelper(const std::string& executable, long long pid, const AgentUpdateCommand& command,
                         const AgentSettings& agent, const std::vector<std::string>& arguments,
                         std::vector<std::string> baseEnvironment) {
  // The helper is this known-good program, never the new build: a build that
  // cannot even start must not be the one that installs and watches itself.
  const std::string helperPath = executable + std::string(helperSuffix);
  RealSwapFiles files;
  auto copied = copyToFreshFile(files, executable, helperPath);
  if (!copied) return wrapped("start update helper: ", copied.error());
  if (auto closed = (*copied)->close(); !closed) return wrapped("start update helper: ", closed.error());

  ProcessSpec helper;
  helper.program = helperPath;
  helper.arguments = {helperPath,
                      "-apply-update",
                      executable,
                      "-wait-pid",
                      std::to_string(pid),
                      "-update-id",
                      command.id,
                      "-update-sha256",
                      command.sha256,
                      "-state",
                      agent.statePath,
                      "-interval",
                      formatDuration(agent.interval),
                      "-update-grace",
                      formatDuration(agent.updateGrace)};
  helper.environment =
      withEnvironmentEntry(std::move(baseEnvironment), updateArgumentsVariable, encodeUpdateArguments(arguments));
  if (auto started = startDetachedProcess(helper); !started) {
    return wrapped("start update helper: ", started.error());
  }
  return {};
}

Status startAgentUpdate(const RunContext& ctx, const AgentUpdateCommand& command, const AgentSettings& agent) {
  auto staged = downloadUpdate(ctx, command);
  if (!staged) return fail(staged.error());
  auto executable = executablePath();
  if (!executable) return fail(executable.error());
  if (auto admitted = admitStagedUpdate(*executable, *staged, *platformSignatureReader()); !admitted) {
    return fail(admitted.error());
  }
  auto arguments = processArguments();
  if (!arguments) return fail(arguments.error());
  if (!arguments->empty()) arguments->erase(arguments->begin());
  return startUpdateHelper(*executable, processId(), command, agent, *arguments, environment());
}

namespace {

std::string resultJson(const std::string& id, const std::string& error) {
  std::string out;
  json::JsonWriter writer(out);
  writer.beginObject();
  writer.key("id");
  writer.string(id);
  writer.key("status");
  writer.string("failed");
  writer.key("error");
  writer.string(error);
  writer.endObject();
  return out;
}

// The helper's run, one step after the other; every failure after the wait
// ends in rollBack.
class Helper {
 public:
  Helper(const UpdateHandOver& handOver, const UpdateHelperSettings& settings)
      : h_(handOver),
        s_(settings),
        files_(settings.files ? settings.files : std::make_shared<RealSwapFiles>()),
        backup_(handOver.target + std::string(previousExecutableSuffix)),
        staged_(handOver.target + std::string(stagedUpdateSuffix)),
        fresh_(handOver.target + std::string(freshSuffix)) {
    statePath_ = handOverStatePath(h_);
    auto service = s_.serviceName ? s_.serviceName() : getEnv(std::string(updateServiceVariable));
    service_ = service.value_or("");
  }

  Status run() {
    logLine("Update helper waiting for agent process " + std::to_string(h_.waitPID) + " to end");
    auto waitForAgent = [this](Clock::duration limit) {
      return s_.waitForExit ? s_.waitForExit(h_.waitPID, limit) : waitForProcessExit(h_.waitPID, limit);
    };
    if (auto waited = waitForAgent(s_.waitLimit); !waited) {
      // The executable is left alone while the old agent may still use it.
      // It has ended its run, so it should be gone soon: once it is (or
      // after a last, longer wait) it is started again, unchanged, and
      // reports why the update did not happen.
      Error error = Error::wrap("wait for running agent " + std::to_string(h_.waitPID) + ": ", waited.error());
      logLine("Update failed: " + error.message());
      keepResult(error.message());
      reportEvent(EventType::warning, EventId::updateRolledBack, "Korvel Agent update failed: " + error.message());
      (void)waitForAgent(s_.waitLimit * 20);
      startPrevious();
      return fail(error);
    }

    if (auto installed = install(); !installed)
      return rollBack(false, "install update: " + installed.error().message());

    if (!h_.watch) {
      auto started = startAgent(false);
      if (!started) return rollBack(true, "restart updated agent: " + started.error().message());
      logLine("Updated agent started; it is not watched");
      reportEvent(EventType::information, EventId::updateInstalled,
                  "Korvel Agent update installed; the new version is not watched");
      return {};
    }

    const std::string health = updateHealthPath(statePath_);
    (void)files_->remove(health);
    auto started = startAgent(true);
    if (!started) return rollBack(true, "restart updated agent: " + started.error().message());
    logLine(service_.empty() ? "Updated agent started; waiting for its first heartbeat"
                             : "Updated agent started as service " + service_ + "; waiting for its first heartbeat");

    const Clock::time_point deadline = addSaturating(Clock::now(), h_.watchWindow);
    for (;;) {
      if (pathExists(health)) {
        (void)files_->remove(health);
        logLine("Updated agent reported healthy");
        reportEvent(EventType::information, EventId::updateInstalled,
                    "Korvel Agent update installed: the new version reported healthy");
        return {};
      }
      auto ended = (*started)->exitStatus();
      if (!ended) {
        (*started)->stop();
        return rollBack(true, "watch new version: " + ended.error().message());
      }
      if (const std::optional<int>& status = *ended; status) {
        // A service that reports a clean stop was stopped on purpose (an
        // operator, a shutdown) before it proved itself: the old version is
        // put back, but the service is not started against that wish.
        if (!service_.empty() && *status == 0) {
          return rollBack(true, "the service was stopped before the new version sent a heartbeat", false);
        }
        return rollBack(true, "new version exited with status " + std::to_string(*status));
      }
      if (Clock::now() >= deadline) {
        (*started)->stop();
        return rollBack(true, "new version sent no heartbeat within " +
                                  formatDuration(std::chrono::duration_cast<Duration>(h_.watchWindow)));
      }
      pause();
    }
  }

 private:
  void pause() {
    if (s_.sleep) {
      s_.sleep(s_.pollPause);
    } else {
      std::this_thread::sleep_for(s_.pollPause);
    }
  }

  // The target holds a complete executable throughout: the verified copy and
  // the backup are complete and on disk before the one rename that swaps.
  Status install() {
    logLine("Installing " + staged_ + " over " + h_.target);
    auto verified = copyToFreshFile(*files_, staged_, fresh_, h_.sha256);
    if (!verified) {
      (void)files_->remove(fresh_);
      return fail(verified.error());
    }
    // Judged again here, on the copy that goes in place while nobody else
    // may write it, against this known-good program's own publisher.
    if (auto same = checkPublisher(fresh_); !same) {
      (void)(*verified)->close();
      (void)files_->remove(fresh_);
      return same;
    }
    auto backup = copyToFreshFile(*files_, h_.target, backup_);
    if (backup) {
      if (auto closed = (*backup)->close(); !closed) backup = fail(closed.error());
    }
    if (!backup) {
      (void)files_->remove(fresh_);
      return fail(backup.error());
    }
    // The verified file stays open, unwritable to others on Windows, until
    // it is in place.
    auto swapped = files_->rename(fresh_, h_.target);
    (void)(*verified)->close();
    if (!swapped) {
      (void)files_->remove(fresh_);
      return swapped;
    }
    return {};
  }

  Status checkPublisher(const std::string& candidate) {
    auto self = s_.helperPath ? s_.helperPath() : executablePath();
    if (!self) return fail(self.error());
    auto reader = s_.signatures ? s_.signatures : platformSignatureReader();
    return requireAgentPublisher(*self, candidate, *reader);
  }

  // Starts the agent from the target, as the service when it is one.
  Result<std::unique_ptr<WatchedProcess>> startAgent(bool watched) {
    if (!service_.empty()) {
      std::vector<std::string> arguments;
      if (watched) arguments = {std::string(updateHealthOption), updateHealthPath(statePath_)};
      return s_.startService ? s_.startService(service_, arguments) : startWatchedService(service_, arguments);
    }
    ProcessSpec agent = agentSpec(watched);
    return s_.startAgent ? s_.startAgent(agent) : startWatchedProcess(agent);
  }

  ProcessSpec agentSpec(bool watched) {
    ProcessSpec agent;
    agent.program = h_.target;
    agent.arguments.push_back(h_.target);
    auto value = s_.updateArguments ? s_.updateArguments() : getEnv(std::string(updateArgumentsVariable));
    for (std::string& argument : decodeUpdateArguments(value)) agent.arguments.push_back(std::move(argument));
    agent.workingDirectory = dirName(h_.target);
    std::vector<std::string> env = s_.environment ? s_.environment() : environment();
    env = withEnvironmentEntry(std::move(env), updateHealthVariable, watched ? updateHealthPath(statePath_) : "");
    if (!watched) {
      std::erase_if(env, [](const std::string& entry) {
        return sameEnvironmentName(std::string_view(entry).substr(0, entry.find('=')), updateHealthVariable);
      });
    }
    agent.environment = std::move(env);
    // The watched agent's lines go where the helper's go.
    if (watched) agent.outputPath = joinPath(dirName(h_.target), std::string(updateLogName));
    return agent;
  }

  // Puts the old executable back (when it was swapped), leaves the result
  // for the old agent to report, and starts it again.
  Status rollBack(bool swapped, const std::string& why, bool restart = true) {
    const std::string error = "update rolled back: " + why;
    logLine("Update failed; rolling back: " + why);
    if (swapped) {
      if (auto restored = files_->rename(backup_, h_.target); !restored) {
        logLine("Could not put the previous executable back: " + restored.error().message());
      }
    }
    keepResult(error);
    reportEvent(EventType::warning, EventId::updateRolledBack, "Korvel Agent " + error);
    if (restart) startPrevious();
    return fail(error);
  }

  // The failure, for the old agent to report until a heartbeat carries it.
  void keepResult(const std::string& error) {
    if (h_.commandID.empty()) {
      // An agent of an earlier build handed over: it never reads the file,
      // and a later build would report it for a command it never had.
      logLine("No update result is kept: the agent that handed over does not read it");
      return;
    }
    if (auto kept = replaceFile(updateResultPath(statePath_), resultJson(h_.commandID, error)); !kept) {
      logLine("Could not keep the update result: " + kept.error().message());
    }
  }

  void startPrevious() {
    auto started = startAgent(false);
    if (!started) {
      logLine("Could not restart the previous agent: " + started.error().message());
    } else {
      logLine("Previous agent restarted");
    }
  }

  const UpdateHandOver& h_;
  const UpdateHelperSettings& s_;
  std::shared_ptr<SwapFiles> files_;
  std::string backup_, staged_, fresh_, statePath_, service_;
};

}  // namespace

Clock::duration updateWatchWindow(Duration interval, Duration grace) {
  const Duration::rep a = std::max<Duration::rep>(interval.count(), 0);
  const Duration::rep b = std::max<Duration::rep>(grace.count(), 0);
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::chrono::duration_cast<Clock::duration>(Duration::max());
  return std::chrono::duration_cast<Clock::duration>(Duration(sum));
}

std::string handOverStatePath(const UpdateHandOver& handOver) {
  if (isAbsolutePath(handOver.statePath)) return handOver.statePath;
  return joinPath(dirName(handOver.target), handOver.statePath);
}

std::string updateLogPath(const UpdateHandOver& handOver) { return joinPath(dirName(handOver.target), updateLogName); }

Status applyStagedUpdate(const UpdateHandOver& handOver, const UpdateHelperSettings& settings) {
  if (handOver.target.empty() || handOver.waitPID <= 0) return fail("invalid update helper arguments");
  Helper helper(handOver, settings);
  return helper.run();
}

}  // namespace korvel
