#pragma once

// A signature reader for tests: it answers with the signatures a test gave
// it by path, reads every other file as unsigned, and keeps the paths it
// was asked about in order.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "update/publisher.h"

namespace korvel {

class ScriptedSignatures final : public SignatureReader {
 public:
  explicit ScriptedSignatures(std::map<std::string, FileSignature> answers) : answers_(std::move(answers)) {}
  FileSignature read(const std::string& path) override {
    reads.push_back(path);
    auto found = answers_.find(path);
    return found == answers_.end() ? FileSignature{} : found->second;
  }
  std::vector<std::string> reads;

 private:
  std::map<std::string, FileSignature> answers_;
};

}  // namespace korvel
