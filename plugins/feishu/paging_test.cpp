// The search for where a run of records that do not read ends, over lists of numbered records.
#include "plugins/feishu/paging.h"

#include <gtest/gtest.h>

#include <set>

namespace feishu {
namespace {

// A list of numbered records, some of which do not read, probed the way the host is: the one
// record after a number.
struct List {
  std::set<std::int64_t> records, unreadable;
  int probes = 0;
  base::Result<Probe> after(std::int64_t n) {
    ++probes;
    auto it = records.upper_bound(n);
    return it != records.end() && unreadable.contains(*it) ? Probe::Unreadable : Probe::Reads;
  }
};

TEST(UnreadableRun, FindsTheEndOfTheFirstRunInAFewProbes) {
  struct Case {
    const char* name;
    std::set<std::int64_t> records, unreadable;
    std::int64_t from;
    std::optional<std::int64_t> reads;
    std::int64_t want;
  } cases[] = {
      {"the next number", {3, 4, 5}, {4}, 3, std::nullopt, 4},
      {"behind a gap of 450", {3, 453, 454}, {453}, 3, std::nullopt, 453},
      {"the last record", {3, 453}, {453}, 3, std::nullopt, 453},
      {"a run of two", {1, 10, 11, 12}, {10, 11}, 1, std::nullopt, 11},
      {"below a record known to read", {1, 700, 5000}, {700}, 1, 5000, 700},
      {"the first of two runs", {1, 2, 3, 50, 51}, {2, 50}, 1, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List l{c.records, c.unreadable};
    auto at = unreadableRun(c.from, c.reads, [&](std::int64_t n) { return l.after(n); });
    ASSERT_TRUE(at) << at.error().Text();
    EXPECT_EQ(*at, c.want);
    EXPECT_LE(l.probes, 24);
  }
}

TEST(UnreadableRun, FailsWhereNothingEverReadsOrTheHostFails) {
  int probes = 0;
  auto never = unreadableRun(7, std::nullopt, [&](std::int64_t) -> base::Result<Probe> {
    ++probes;
    return Probe::Unreadable;
  });
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Text(), "no record after 7 reads");
  EXPECT_LE(probes, 64) << "the strides end where the numbers do";

  auto busy = unreadableRun(7, std::nullopt, [](std::int64_t) -> base::Result<Probe> {
    return base::Fail(base::Error::New("busy"));
  });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "busy");
  EXPECT_FALSE(unreadableRun(7, 7, [](std::int64_t) -> base::Result<Probe> { return Probe::Reads; }));
}

}  // namespace
}  // namespace feishu
