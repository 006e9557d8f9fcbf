/*
 * Produces the parameter sets of successive generations by crossover and mutation, by particle
 * swarm, or by leaving the population as it is. Search holds the state of the chosen variant: step
 * replaces the caller's population in place, and record_success feeds the swarm's memory between
 * steps. Population and memory share one slot index, so a success must be recorded under the slot
 * its set came from. Index choices draw on the clock and a process-wide counter, while the swarm's
 * random weights come from a generator per thread.
 */
#include "commands/mt5_cmd/engine/search.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <span>

#include "platform/random.hpp"
#include "tester_files/numbers.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace detail {

std::atomic<std::uint64_t> g_rand_counter{0};

std::uint64_t clock_ticks_100ns() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return 0;
  // The integer division drops the last two digits, so 1234567 becomes 1234500. A multiple of 100
  // is also a multiple of 4, which is why the clock leaves the low two bits of rand_index's hash
  // untouched.
  return static_cast<std::uint64_t>(ns) / 100 * 100;
}

std::mt19937_64 seeded_generator() {
  std::array<std::uint32_t, 8> seed{};
  if (!platform::os_random_bytes(std::as_writable_bytes(std::span(seed)))) {
    // Used only when the system's random bytes could not be had; it overwrites all eight words, so
    // nothing of a partial fill remains.
    std::random_device device;
    for (auto& word : seed) word = device();
  }
  std::seed_seq sequence(seed.begin(), seed.end());
  return std::mt19937_64(sequence);
}

// Max - min of the candidates that read as finite numbers; 0 when fewer than two differ.
double candidate_span(const std::vector<std::string>& candidates) {
  // Starting from opposite infinities lets the final test cover too few values: "5" and "abc" end
  // with low = high = 5 and give 0, "10" and "50" give 40.
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const auto& candidate : candidates) {
    auto y = tester_files::parse_float(candidate);
    if (!y || !std::isfinite(*y)) continue;
    low = std::min(low, *y);
    high = std::max(high, *y);
  }
  return high > low ? high - low : 0.0;
}

// Numeric value of a set's entry, or `fallback` when absent or unreadable.
double value_or(const ParameterSet& set, const std::string& name, double fallback) {
  auto it = set.find(name);
  if (it == set.end()) return fallback;
  return tester_files::parse_float(it->second).value_or(fallback);
}

}  // namespace detail

std::uint64_t rand_index(std::uint64_t n) {
  if (n == 0) return 0;
  std::uint64_t t = detail::clock_ticks_100ns();
  // Relaxed order is enough, since calls need distinct counts but publish no other data through
  // them.
  std::uint64_t c = detail::g_rand_counter.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t h = t * 2654435761ULL + c * 40503ULL;
  return h % n;
}

double random_unit() {
  // Seeded on the thread's first call and kept afterwards, so callers on different threads need no
  // lock.
  thread_local std::mt19937_64 generator = detail::seeded_generator();
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly; the largest result is (2^53 -
  // 1) / 2^53, still below 1.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

Population initial_population(const ParamRanges& ranges, std::int32_t population_size) {
  Population population;
  for (std::int32_t s = 0; s < population_size; ++s) {
    ParameterSet set;
    for (const auto& [name, candidates] : ranges) {
      // A parameter without candidates gets no entry in the set; both step functions skip it
      // likewise.
      if (candidates.empty()) continue;
      set[name] = candidates[rand_index(candidates.size())];
    }
    population.push_back(std::move(set));
  }
  return population;
}

Population genetic_step(const Population& old, const ParameterSet& best, const ParamRanges& ranges) {
  const std::size_t n = old.size();
  Population next;
  if (n == 0) return next;
  next.reserve(n);
  next.push_back(best);
  for (std::size_t v = 1; v < n; ++v) {
    ParameterSet child = old[v];
    std::uint64_t r = rand_index(n - 1);
    // Skips the slot itself: with n = 5 and v = 2, r runs from 0 to 3 and maps to slots 0, 1, 3
    // and 4. With n = 1 the loop body never runs, so n - 1 is at least 1 here.
    std::size_t partner_slot = r < v ? r : r + 1;
    const ParameterSet& partner = old[partner_slot];
    for (const auto& [name, candidates] : ranges) {
      if (candidates.empty()) continue;
      if (rand_index(2) == 0) {
        auto it = partner.find(name);
        if (it != partner.end()) child[name] = it->second;
      }
      // Comes after the crossover, so a mutated value replaces one just taken from the partner.
      if (rand_index(10) == 0) child[name] = candidates[rand_index(candidates.size())];
    }
    next.push_back(std::move(child));
  }
  return next;
}

Population pso_step(const Population& old, const ParameterSet& best, ParticleMemory& memory, const ParamRanges& ranges,
                    std::int32_t generation, std::int32_t max_iterations, double velocity_limit) {
  // Falls linearly from 0.9: with 10 iterations, generation 0 gives 0.9, generation 5 gives 0.65
  // and generation 9 gives 0.45, so old velocity counts for less as the run goes on.
  const double inertia = 0.9 - 0.5 * (static_cast<double>(generation) / static_cast<double>(max_iterations));
  // The limit is a fraction of each parameter's span, so a step can leave a grid of any step.
  std::map<std::string, double, std::less<>> limits;
  for (const auto& [name, candidates] : ranges) {
    if (!candidates.empty()) limits[name] = velocity_limit * detail::candidate_span(candidates);
  }
  Population next;
  next.reserve(old.size());
  for (std::size_t c = 0; c < old.size(); ++c) {
    ParameterSet child = old[c];
    // A slot without a recorded success starts with its current set as its best, so p equals x and
    // the pull towards its own best is zero.
    if (memory.size() <= c) memory.push_back(ParticleSlot{{}, old[c], no_profit});
    ParticleSlot& slot = memory[c];
    for (const auto& [name, candidates] : ranges) {
      if (candidates.empty()) continue;
      double x = detail::value_or(old[c], name, 0.0);
      double p = detail::value_or(slot.best_set, name, x);
      double g = detail::value_or(best, name, x);
      double r1 = random_unit();
      double r2 = random_unit();
      auto vit = slot.velocities.find(name);
      double v = vit == slot.velocities.end() ? 0.0 : vit->second;
      // Each doubled random number is a weight in [0, 2), so a step can overshoot the best value
      // it is drawn to.
      double moved = (inertia * v + (p - x) * (r1 + r1)) + (g - x) * (r2 + r2);
      const double limit = limits[name];
      if (moved < -limit) moved = -limit;
      if (moved > limit) moved = limit;
      // The clamped velocity is remembered, not the distance left after snapping. With candidates
      // 10, 20, 30, 40, 50 and a velocity_limit of 0.3 the limit is 12: from x = 20 a move of 15
      // is stored as 12, and the target 32 snaps to 30.
      slot.velocities[name] = moved;
      child[name] = snap_to_candidate(candidates, x + moved);
    }
    next.push_back(std::move(child));
  }
  return next;
}

std::string snap_to_candidate(const std::vector<std::string>& candidates, double target) {
  if (candidates.empty()) return {};
  std::size_t chosen = 0;
  double best_distance = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto y = tester_files::parse_float(candidates[i]);
    if (!y) continue;
    double d = std::fabs(*y - target);
    // The strict comparison keeps the earlier candidate on a tie and passes over infinite or NaN
    // distances, so chosen stays 0 when nothing qualifies.
    if (d < best_distance) {
      chosen = i;
      best_distance = d;
    }
  }
  return candidates[chosen];
}

void record_personal_best(ParticleMemory& memory, std::size_t slot, const ParameterSet& set, double profit) {
  while (memory.size() <= slot) memory.push_back(ParticleSlot{});
  // A NaN profit fails this comparison and leaves the slot's best as it was.
  if (profit > memory[slot].best_profit) {
    memory[slot].best_set = set;
    memory[slot].best_profit = profit;
  }
}

SearchKind search_kind(std::string_view algorithm) {
  if (algorithm == "genetic") return SearchKind::genetic;
  if (algorithm == "pso") return SearchKind::swarm;
  return SearchKind::unchanged;
}

Search::Search(SearchKind kind, double velocity_limit) {
  switch (kind) {
    case SearchKind::genetic:
      m_state = Genetic{};
      break;
    case SearchKind::swarm:
      m_state = Swarm{{}, velocity_limit};
      break;
    case SearchKind::unchanged:
      m_state = Unchanged{};
      break;
  }
}

SearchKind Search::kind() const {
  if (std::holds_alternative<Genetic>(m_state)) return SearchKind::genetic;
  if (std::holds_alternative<Swarm>(m_state)) return SearchKind::swarm;
  return SearchKind::unchanged;
}

void Search::record_success(std::size_t slot, const ParameterSet& set, double profit) {
  if (auto* swarm = std::get_if<Swarm>(&m_state)) record_personal_best(swarm->memory, slot, set, profit);
}

void Search::step(Population& population, const ParameterSet& best, const ParamRanges& ranges, std::int32_t generation,
                  std::int32_t max_iterations) {
  if (std::holds_alternative<Genetic>(m_state)) {
    population = genetic_step(population, best, ranges);
  } else if (auto* swarm = std::get_if<Swarm>(&m_state)) {
    population = pso_step(population, best, swarm->memory, ranges, generation, max_iterations, swarm->velocity_limit);
  }
}

const ParticleMemory& Search::particle_memory() const {
  // Static, so the reference handed out for the other searches stays valid after the call.
  static const ParticleMemory none;
  const auto* swarm = std::get_if<Swarm>(&m_state);
  return swarm ? swarm->memory : none;
}

}  // namespace quorvex::commands::mt5_cmd::engine
