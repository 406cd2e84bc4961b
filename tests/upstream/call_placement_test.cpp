#include "upstream/call_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace relay::upstream {
namespace {

struct Case {
  const char* name;
  size_t contexts;
  // Calls already in flight: (from, may spread).
  std::vector<std::pair<size_t, bool>> before;
  size_t from;
  bool spread;
  size_t want_runs_on;
};

// Where the next call runs, given the calls in flight before it.
TEST(CallPlacement, PlacesACallByTheWorkOfEachContext) {
  const Case cases[] = {
      {"a call that may not spread stays home however busy",
       2,
       {{0, true}, {0, true}, {0, true}, {0, true}},
       0,
       false,
       0},
      {"a lone context keeps its calls", 1, {{0, true}, {0, true}}, 0, true, 0},
      {"the first call of a quiet process stays home", 2, {}, 1, true, 1},
      {"a busy caller sends its call to the idle context", 2, {{0, true}, {0, true}}, 0, true, 1},
      {"evenly busy contexts keep their calls home",
       2,
       {{0, false}, {0, false}, {0, false}, {1, false}, {1, false}, {1, false}},
       0,
       true,
       0},
      {"the least busy of the others takes it",
       3,
       {{0, false}, {0, false}, {0, false}, {0, false}, {1, false}, {1, false}},
       0,
       true,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallPlacement placement(c.contexts);
    std::vector<CallPlacement::Ticket> held;
    for (const auto& [from, spread] : c.before) held.push_back(placement.Place(from, spread));
    EXPECT_EQ(placement.Place(c.from, c.spread).runs_on(), c.want_runs_on);
  }
}

// A hundred calls from one connection's context: nearly all run on the other one, and when they
// end every count is back to zero.
TEST(CallPlacement, ABurstFromOneContextGoesMostlyToTheOtherAndIsCountedOut) {
  CallPlacement placement(2);
  {
    std::vector<CallPlacement::Ticket> held;
    size_t elsewhere = 0;
    for (int i = 0; i < 100; ++i) {
      held.push_back(placement.Place(0, true));
      elsewhere += held.back().runs_on() == 1 ? 1 : 0;
    }
    EXPECT_GE(elsewhere, 80u);
    EXPECT_LT(elsewhere, 100u);
    // Moved tickets are counted once.
    CallPlacement::Ticket moved = std::move(held.front());
    held.erase(held.begin());
    EXPECT_EQ(placement.load(0) + placement.load(1), 200);
  }
  EXPECT_EQ(placement.load(0), 0);
  EXPECT_EQ(placement.load(1), 0);
}

}  // namespace
}  // namespace relay::upstream
