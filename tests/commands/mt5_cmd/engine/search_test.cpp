// Search operators: the counter arithmetic of rand_index and what follows from it in the
// genetic step, the particle-swarm step before any success, snapping and number reading.
#include "commands/mt5_cmd/engine/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <set>

#include "tester_files/numbers.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace {

TEST(RandIndex, ZeroAndOneAreZero) {
  EXPECT_EQ(rand_index(0), 0u);
  EXPECT_EQ(rand_index(1), 0u);
}

TEST(RandIndex, TwoAlternatesWithTheCounterAndZeroDoesNotCount) {
  std::uint64_t first = rand_index(2);
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(rand_index(0), 0u);  // must not move the counter
    EXPECT_EQ(rand_index(2), (first + static_cast<std::uint64_t>(i)) % 2) << i;
  }
}

TEST(RandIndex, FourFollowsThreeTimesTheCounter) {
  // rand_index(4) is (3 c) mod 4, so successive values step by 3 mod 4 whatever the clock says.
  std::uint64_t previous = rand_index(4);
  for (int i = 0; i < 40; ++i) {
    std::uint64_t next = rand_index(4);
    EXPECT_EQ(next, (previous + 3) % 4);
    previous = next;
  }
}

TEST(RandIndex, StaysBelowN) {
  for (std::uint64_t n : {3ull, 7ull, 10ull, 1000ull, ~0ull}) {
    for (int i = 0; i < 100; ++i) EXPECT_LT(rand_index(n), n);
  }
}

TEST(RandomUnit, InHalfOpenUnitInterval) {
  std::set<double> seen;
  for (int i = 0; i < 1000; ++i) {
    double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    seen.insert(u);
  }
  EXPECT_GT(seen.size(), 990u);
}

// The window's toolkit adopts the user's locale; candidate texts always use a decimal point.
TEST(SnapToCandidate, IgnoresADecimalCommaLocale) {
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  auto snapped = snap_to_candidate({"0.1", "0.5", "0.9"}, 0.45);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(snapped, "0.5");
}

TEST(Search, KindIsDecodedFromTheExactText) {
  struct Case {
    const char* algorithm;
    SearchKind kind;
  };
  const Case cases[] = {{"genetic", SearchKind::genetic},   {"pso", SearchKind::swarm},
                        {"Genetic", SearchKind::unchanged}, {"PSO", SearchKind::unchanged},
                        {"", SearchKind::unchanged},        {"genetic ", SearchKind::unchanged}};
  for (const auto& c : cases) {
    EXPECT_EQ(search_kind(c.algorithm), c.kind) << c.algorithm;
    EXPECT_EQ(Search(c.kind, 0.3).kind(), c.kind) << c.algorithm;
  }
}

TEST(Search, OnlyTheSwarmKeepsAMemoryAndOnlyTheUnchangedSearchKeepsThePopulation) {
  ParamRanges ranges{{"a", {"1", "2", "3"}}};
  ParameterSet best{{"a", "3"}};
  for (SearchKind kind : {SearchKind::genetic, SearchKind::swarm, SearchKind::unchanged}) {
    Search search(kind, 0.0);
    search.record_success(2, {{"a", "1"}}, 5.0);
    Population population{{{"a", "1"}}, {{"a", "2"}}};
    search.step(population, best, ranges, 0, 3);
    ASSERT_EQ(population.size(), 2u);
    if (kind == SearchKind::swarm) {
      // Slot 2 from the success, none removed; a limit of 0 keeps every value in place.
      ASSERT_EQ(search.particle_memory().size(), 3u);
      EXPECT_EQ(search.particle_memory()[2].best_profit, 5.0);
      EXPECT_EQ(population, (Population{{{"a", "1"}}, {{"a", "2"}}}));
    } else {
      EXPECT_TRUE(search.particle_memory().empty());
    }
    if (kind == SearchKind::genetic) {
      EXPECT_EQ(population[0], best);  // slot 0 takes the best set
    }
    if (kind == SearchKind::unchanged) {
      EXPECT_EQ(population, (Population{{{"a", "1"}}, {{"a", "2"}}}));
    }
  }
}

TEST(InitialPopulation, DrawsFromTheListsAndSkipsEmptyOnes) {
  ParamRanges ranges{{"a", {"1", "2", "3"}}, {"empty", {}}, {"one", {"x"}}};
  EXPECT_TRUE(initial_population(ranges, 0).empty());
  EXPECT_TRUE(initial_population(ranges, -4).empty());
  Population p = initial_population(ranges, 5);
  ASSERT_EQ(p.size(), 5u);
  for (const auto& set : p) {
    EXPECT_FALSE(set.contains("empty"));
    EXPECT_EQ(set.at("one"), "x");
    EXPECT_TRUE(set.at("a") == "1" || set.at("a") == "2" || set.at("a") == "3");
    EXPECT_EQ(set.size(), 2u);
  }
}

TEST(GeneticStep, EmptyAndSingleSlotPopulations) {
  ParamRanges ranges{{"a", {"1", "2"}}};
  ParameterSet best{{"a", "2"}};
  EXPECT_TRUE(genetic_step({}, best, ranges).empty());
  Population one = genetic_step({{{"a", "1"}}}, best, ranges);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], best);
}

TEST(GeneticStep, SlotZeroIsTheBestSetUntouchedEvenWhenEmpty) {
  ParamRanges ranges{{"a", {"1", "2"}}, {"b", {"3"}}};
  Population old = initial_population(ranges, 6);
  for (int round = 0; round < 30; ++round) {
    Population next = genetic_step(old, {}, ranges);
    ASSERT_EQ(next.size(), old.size());
    EXPECT_TRUE(next[0].empty());
    ParameterSet best{{"a", "2"}, {"b", "3"}, {"other", "kept"}};
    EXPECT_EQ(genetic_step(old, best, ranges)[0], best);
  }
}

TEST(GeneticStep, CrossoverAndMutationFollowTheCounterParity) {
  // Candidate lists of one text "K" make every mutation visible; the old values are not
  // candidates. With two slots the partner of slot 1 is always slot 0. The draws for slot 1
  // are: partner, then per parameter crossover, mutation (and a candidate draw after a hit).
  // rand_index(2) is the counter's parity and rand_index(10) has the counter's parity too, so
  // the first crossover takes the parity of the draw just before the step, a parameter that
  // crossed cannot mutate, and the next parameter's decision turns over only after a mutation.
  ParamRanges ranges{{"a", {"K"}}, {"b", {"K"}}};
  Population old{{{"a", "P0"}, {"b", "P0"}}, {{"a", "P1"}, {"b", "P1"}}};
  int crossed = 0, mutated = 0;
  for (int round = 0; round < 300; ++round) {
    // Vary the counter between rounds so that every residue comes up.
    for (int extra = static_cast<int>(random_unit() * 4); extra > 0; --extra) (void)rand_index(1);
    bool crossover_first = rand_index(2) == 0;
    const ParameterSet child = genetic_step(old, {}, ranges)[1];
    if (crossover_first) {
      ++crossed;
      EXPECT_EQ(child.at("a"), "P0");
      EXPECT_EQ(child.at("b"), "P0");
    } else if (child.at("a") == "K") {
      ++mutated;
      EXPECT_EQ(child.at("b"), "P0");
    } else {
      EXPECT_EQ(child.at("a"), "P1");
      EXPECT_NE(child.at("b"), "P0");
      if (child.at("b") == "K") ++mutated;
    }
  }
  EXPECT_GT(crossed, 50);
  EXPECT_GT(mutated, 0);
}

TEST(PsoStep, FirstStepWithoutSuccessKeepsNumbersAndResetsTexts) {
  ParamRanges ranges{{"n", {"1", "5", "9"}}, {"s", {"x", "abc"}}, {"none", {}}};
  Population old{{{"n", "5"}, {"s", "abc"}}, {{"n", "9"}, {"s", "x"}}};
  ParticleMemory memory;
  Population next = pso_step(old, {}, memory, ranges, 0, 10, 0.3);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], (ParameterSet{{"n", "5"}, {"s", "x"}}));
  EXPECT_EQ(next[1], (ParameterSet{{"n", "9"}, {"s", "x"}}));
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0].best_set, old[0]);  // a copy of the particle
  EXPECT_EQ(memory[0].best_profit, no_profit);
  EXPECT_EQ(memory[0].velocities.at("n"), 0.0);
  EXPECT_EQ(memory[0].velocities.at("s"), 0.0);
  EXPECT_FALSE(memory[0].velocities.contains("none"));
}

// The limit is a fraction of each parameter's span (max - min of its numeric candidates, in
// any order): on a whole-number grid 0.3 of the range moves a value off its point.
TEST(PsoStep, VelocityLimitIsAFractionOfEachParametersSpan) {
  struct Case {
    std::vector<std::string> candidates;
    std::string start, best;
    double limit;  // the bound the velocities must reach and never pass
  };
  const Case cases[] = {
      {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "0", "10", 3.0},
      {{"50", "10", "30", "20", "40"}, "10", "50", 12.0},     // span 40, listed out of order
      {{"0", "0.25", "0.5", "0.75", "1"}, "0", "1", 0.3},     // span 1: the old limit
      {{"x", "100", "200", "y", "300"}, "100", "300", 60.0},  // texts do not count
  };
  for (const auto& c : cases) {
    ParamRanges ranges{{"n", c.candidates}};
    ParameterSet best{{"n", c.best}};
    double largest = 0.0;
    bool moved = false;
    // The pull towards the best is (best - x) * 2 * r2, beyond the limit unless r2 is small.
    for (int trial = 0; trial < 40; ++trial) {
      ParticleMemory memory;
      Population next = pso_step({{{"n", c.start}}}, best, memory, ranges, 0, 6, 0.3);
      double v = memory[0].velocities.at("n");
      EXPECT_LE(std::fabs(v), c.limit + 1e-12) << c.candidates.front();
      largest = std::max(largest, v);
      moved = moved || next[0].at("n") != c.start;
      EXPECT_NE(std::find(c.candidates.begin(), c.candidates.end(), next[0].at("n")), c.candidates.end());
    }
    EXPECT_DOUBLE_EQ(largest, c.limit) << c.candidates.front();
    EXPECT_TRUE(moved) << c.candidates.front();
  }
}

TEST(PsoStep, AParameterWithoutSpanDoesNotMove) {
  ParamRanges ranges{{"one", {"7"}}, {"same", {"2", "2.0"}}};
  ParticleMemory memory;
  Population next =
      pso_step({{{"one", "7"}, {"same", "2.0"}}}, {{"one", "7"}, {"same", "2"}}, memory, ranges, 0, 6, 0.3);
  EXPECT_EQ(memory[0].velocities.at("one"), 0.0);
  EXPECT_EQ(memory[0].velocities.at("same"), 0.0);
  EXPECT_EQ(next[0], (ParameterSet{{"one", "7"}, {"same", "2"}}));  // the earlier equal candidate
}

TEST(PsoStep, ZeroLimitSnapsToTheEarliestEqualCandidate) {
  ParamRanges ranges{{"n", {"1.0", "1", "2"}}};
  ParticleMemory memory;
  Population next = pso_step({{{"n", "1"}}, {{"n", "2"}}}, {{"n", "2"}}, memory, ranges, 3, 10, 0.0);
  EXPECT_EQ(next[0].at("n"), "1.0");
  EXPECT_EQ(next[1].at("n"), "2");
}

TEST(PsoStep, SlotMadeByTheStepKeepsItsCopyUntilAGreaterProfit) {
  ParamRanges ranges{{"n", {"1", "2"}}};
  ParticleMemory memory;
  pso_step({{{"n", "1"}}}, {}, memory, ranges, 0, 3, 0.3);
  record_personal_best(memory, 0, {{"n", "2"}}, no_profit);
  EXPECT_EQ(memory[0].best_set, (ParameterSet{{"n", "1"}}));
  record_personal_best(memory, 0, {{"n", "2"}}, -1e300);
  EXPECT_EQ(memory[0].best_set, (ParameterSet{{"n", "2"}}));
}

TEST(SnapToCandidate, NearestEarlierOnTiesFirstWhenNothingReads) {
  EXPECT_EQ(snap_to_candidate({"2", "4"}, 3.0), "2");
  EXPECT_EQ(snap_to_candidate({"4", "2"}, 3.0), "4");
  EXPECT_EQ(snap_to_candidate({"a", "10", "20"}, 16.0), "20");
  EXPECT_EQ(snap_to_candidate({"a", "10"}, NAN), "a");
  EXPECT_EQ(snap_to_candidate({"a", "b"}, 1.0), "a");
  EXPECT_EQ(snap_to_candidate({"x", "inf"}, INFINITY), "x");  // every distance is infinite or NaN
  EXPECT_EQ(snap_to_candidate({"only"}, 123.0), "only");
}

TEST(RecordPersonalBest, AppendsSlotsAndKeepsOnlyStrictlyGreater) {
  ParticleMemory memory;
  record_personal_best(memory, 2, {{"a", "1"}}, 5.0);
  ASSERT_EQ(memory.size(), 3u);
  EXPECT_TRUE(memory[0].best_set.empty());
  EXPECT_EQ(memory[0].best_profit, no_profit);
  EXPECT_EQ(memory[2].best_profit, 5.0);
  record_personal_best(memory, 2, {{"a", "2"}}, 5.0);
  record_personal_best(memory, 2, {{"a", "3"}}, NAN);
  EXPECT_EQ(memory[2].best_set.at("a"), "1");
  record_personal_best(memory, 2, {{"a", "4"}}, 6.0);
  EXPECT_EQ(memory[2].best_set.at("a"), "4");
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::engine
