#include "update/update_progress.h"

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace korvel {

namespace {

constexpr std::pair<UpdateStep, std::string_view> stepNames[] = {
    {UpdateStep::staged, "staged"},
    {UpdateStep::swapped, "swapped"},
    {UpdateStep::watching, "watching"},
    {UpdateStep::done, "done"},
};

}  // namespace

Status decodeValue(json::Value v, UpdateProgress& out, std::string_view name) {
  std::string step;
  auto decoded = json::decodeObject(
      v,
      {json::field("step", step), json::field("commandId", out.commandID), json::field("state", out.statePath),
       json::field("sha256", out.sha256), json::field("previous", out.previous),
       json::field("previousSha256", out.previousSha256), json::field("ownerPid", out.ownerPID),
       json::field("ownerStart", out.ownerStart), json::field("deadline", out.deadline),
       json::field("watchSeconds", out.watchSeconds), json::field("resumed", out.resumed)},
      name);
  if (!decoded) return decoded;
  for (auto [known, text] : stepNames) {
    if (step == text) {
      out.step = known;
      return {};
    }
  }
  return fail("unknown update step \"" + step + "\"");
}

std::string_view updateStepName(UpdateStep step) {
  for (auto [known, text] : stepNames) {
    if (step == known) return text;
  }
  return "?";
}

std::string updateProgressPath(const std::string& target) { return target + std::string(updateProgressSuffix); }

Status writeUpdateProgress(const std::string& target, const UpdateProgress& progress) {
  std::string out;
  json::JsonWriter writer(out);
  writer.beginObject();
  writer.key("step");
  writer.string(updateStepName(progress.step));
  writer.key("commandId");
  writer.string(progress.commandID);
  writer.key("state");
  writer.string(progress.statePath);
  writer.key("sha256");
  writer.string(progress.sha256);
  writer.key("previous");
  writer.string(progress.previous);
  writer.key("previousSha256");
  writer.string(progress.previousSha256);
  writer.key("ownerPid");
  writer.integer(progress.ownerPID);
  writer.key("ownerStart");
  writer.integer(progress.ownerStart);
  writer.key("deadline");
  writer.integer(progress.deadline);
  writer.key("watchSeconds");
  writer.integer(progress.watchSeconds);
  writer.key("resumed");
  writer.boolean(progress.resumed);
  writer.endObject();
  if (!writer.status()) return writer.status();
  return replaceFile(updateProgressPath(target), out);
}

std::optional<UpdateProgress> readUpdateProgress(const std::string& target) {
  const std::string path = updateProgressPath(target);
  auto kept = readFile(path);
  if (!kept) return std::nullopt;
  UpdateProgress progress;
  if (!json::decodeStrict(*kept, progress) || progress.statePath.empty()) {
    (void)removeFile(path);
    return std::nullopt;
  }
  return progress;
}

Status removeUpdateProgress(const std::string& target) { return removeFile(updateProgressPath(target)); }

StartAction startActionFor(const UpdateProgress& progress, bool ownerAlive, bool runningNewBuild) {
  if (progress.step == UpdateStep::done) return StartAction::none;
  if (ownerAlive) return StartAction::helperAtWork;
  // Whatever the record says, the executable that starts tells whether the
  // swap happened: the one rename that swaps may have been the helper's
  // last act before it could write the step.
  if (!runningNewBuild) return StartAction::abandon;
  if (progress.resumed) return StartAction::undo;
  return StartAction::finishWatch;
}

}  // namespace korvel
