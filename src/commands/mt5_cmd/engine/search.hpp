// The search of the optimisation engine: the random index source, the first population, the
// genetic step, the particle-swarm step and the swarm's per-slot memory. Pure: no files, no
// database, no errors. Every value an operator assigns is one of the candidate texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd::engine {

// Profit of "nothing yet": the lowest finite double.
inline constexpr double no_profit = std::numeric_limits<double>::lowest();

using Population = std::vector<ParameterSet>;

// The swarm's memory of one slot.
struct ParticleSlot {
  std::map<std::string, double> velocities;  // a name without entry counts as 0
  ParameterSet best_set;
  double best_profit = no_profit;
};

// Indexed like the population; never shrinks within a run.
using ParticleMemory = std::vector<ParticleSlot>;

// An index in [0, n) from the wall clock and a process-wide counter (0 when n is 0, without
// touching the counter). The low two bits come from the counter alone, so rand_index(2) is
// the parity of the number of earlier calls.
std::uint64_t rand_index(std::uint64_t n);

// Uniform in [0, 1) with 53 random bits, from a generator of the calling thread.
double random_unit();

Population initial_population(const ParamRanges& ranges, std::int32_t population_size);

// Slot 0 becomes the best set; every other slot crosses with a random other slot (1 in 2 per
// parameter) and mutates (1 in 10 per parameter).
Population genetic_step(const Population& old, const ParameterSet& best, const ParamRanges& ranges);

// Moves every parameter by its velocity towards the slot's and the run's best and snaps it to
// the nearest candidate; updates the memory's velocities and appends missing slots. Each
// velocity is clamped to velocity_limit times its parameter's span (max - min of the candidates
// that read as numbers; 0 for a parameter with fewer than two numeric values), so 0.3 moves a
// value by up to 30 % of its range in one step.
Population pso_step(const Population& old, const ParameterSet& best, ParticleMemory& memory, const ParamRanges& ranges,
                    std::int32_t generation, std::int32_t max_iterations, double velocity_limit);

// The candidate whose numeric value is nearest to `target` (the earlier one on a tie); the
// first candidate when none reads as a number (empty text for an empty list).
std::string snap_to_candidate(const std::vector<std::string>& candidates, double target);

// Appends missing slots up to `slot` and keeps `set` as the slot's best when its profit is
// strictly greater.
void record_personal_best(ParticleMemory& memory, std::size_t slot, const ParameterSet& set, double profit);

// The search step of a run, decoded once from its algorithm text (exact, case counts):
// "genetic", "pso", anything else runs the same population again in every generation.
enum class SearchKind { genetic, swarm, unchanged };
SearchKind search_kind(std::string_view algorithm);

// One run's search with the state it keeps across generations (the swarm's particle memory).
class Search {
 public:
  Search(SearchKind kind, double velocity_limit);

  SearchKind kind() const;
  // After every successful backtest of the slot: the swarm keeps the slot's personal best.
  void record_success(std::size_t slot, const ParameterSet& set, double profit);
  // Turns generation `generation`'s population into the next one.
  void step(Population& population, const ParameterSet& best, const ParamRanges& ranges, std::int32_t generation,
            std::int32_t max_iterations);
  // The swarm's memory (empty for the other searches).
  const ParticleMemory& particle_memory() const;

 private:
  struct Genetic {};
  struct Swarm {
    ParticleMemory memory;
    double velocity_limit = 0.0;
  };
  struct Unchanged {};
  std::variant<Genetic, Swarm, Unchanged> m_state;
};

}  // namespace quorvex::commands::mt5_cmd::engine
