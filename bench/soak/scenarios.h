// The lives the soak harness puts the books through, one per scenario.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stand.h"

namespace korvane::soak {

struct ScenarioContext {
  const Programs& programs;
  std::filesystem::path dir;  // The run's own folder.
  uint64_t seed = 1;
  int activity_seconds = 40;  // How long scenario t keeps the books busy.
};

struct Outcome {
  Comparison comparison;
  int64_t idle_requests = -1;
};

struct Scenario {
  std::string name;
  std::string title;
  std::function<Outcome(const ScenarioContext&)> run;
};

// In the order they are run by --all.
const std::vector<Scenario>& Scenarios();
const Scenario* FindScenario(std::string_view name);

}  // namespace korvane::soak
