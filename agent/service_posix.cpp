#include "service.h"

namespace korvel {

std::optional<int> runAsService(const ServiceBody&) { return std::nullopt; }

Status completeServiceConfiguration() { return {}; }

std::optional<std::string> programDataFolder() { return std::nullopt; }

std::optional<std::string> machineEnvironmentValue(const std::string&) { return std::nullopt; }

}  // namespace korvel
