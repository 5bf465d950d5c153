/*
 * Holds an update to the signer of the running agent. admitStagedUpdate calls
 * requireAgentPublisher, which reads the signatures and hands them to judgeUpdatePublisher; that
 * step works on the two values alone and touches no file. An error at any point makes
 * admitStagedUpdate discard the staged file.
 */
#include "update/publisher.h"

#include "base/files.h"
#include "base/log.h"

namespace korvel {

namespace {

std::unexpected<Error> refused(const std::string& why) {
  return fail(std::string(notSignedByPublisherMessage) + ": " + why);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

Result<PublisherVerdict> judgeUpdatePublisher(const FileSignature& agent, const FileSignature& update) {
  if (agent.state == FileSignature::State::none) return PublisherVerdict{};
  // Tests the publisher, not the state: an invalid signature whose subject could be read still
  // names whom to require.
  if (agent.publisher.empty()) {
    return fail("check update publisher: the agent's own signature cannot be read: " + agent.problem);
  }
  switch (update.state) {
    case FileSignature::State::none: return refused("it carries no signature");
    case FileSignature::State::invalid: return refused("its signature does not verify: " + update.problem);
    case FileSignature::State::valid: break;
  }
  if (update.publisher != agent.publisher) {
    return refused("it is signed by " + quoted(update.publisher) + ", the agent by " + quoted(agent.publisher));
  }
  return PublisherVerdict{true, agent.publisher};
}

Status requireAgentPublisher(const std::string& agentExecutable, const std::string& update, SignatureReader& reader) {
  const FileSignature agent = reader.read(agentExecutable);
  // The update is only read when there is a publisher to hold it to.
  const FileSignature candidate = agent.state == FileSignature::State::none ? FileSignature{} : reader.read(update);
  auto verdict = judgeUpdatePublisher(agent, candidate);
  if (!verdict) return fail(verdict.error());
  if (!candidate.note.empty()) logLine("Update's signature accepted; " + candidate.note);
  if (!verdict->checked) logLine("The agent's executable is not signed; the update's publisher is not checked");
  return {};
}

Status admitStagedUpdate(const std::string& agentExecutable, const std::string& staged, SignatureReader& reader) {
  // Also taken when the agent's own signer cannot be read. A failed removal is ignored, so the
  // caller still gets the reason for the refusal.
  if (auto same = requireAgentPublisher(agentExecutable, staged, reader); !same) {
    (void)removeFile(staged);
    return same;
  }
  return {};
}

}  // namespace korvel
