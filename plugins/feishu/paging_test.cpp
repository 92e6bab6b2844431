// How far a walk that cannot read the record after a number may pass over, over lists of numbered
// records some of which do not read, probed the way the host is probed.
#include "plugins/feishu/paging.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace feishu {
namespace {

// A list of numbered records, true for one that reads. The host answers the record after a number,
// and, for a list that pages downwards, the last record below one (the latest below 0).
struct List {
  std::map<std::int64_t, bool> records;
  bool downwards = true;
  int probes = 0;

  static base::Result<Probed> of(std::map<std::int64_t, bool>::const_iterator it, bool end) {
    if (end) return Probed{true, std::nullopt};
    if (!it->second) return Probed{};
    return Probed{true, it->first};
  }
  Probes probes_() {
    Probes p;
    p.after = [this](std::int64_t n) {
      ++probes;
      auto it = records.upper_bound(n);
      return of(it, it == records.end());
    };
    if (downwards)
      p.below = [this](std::int64_t n) {
        ++probes;
        auto it = n == 0 ? records.end() : records.lower_bound(n);
        if (it == records.begin()) return of(it, true);
        return of(std::prev(it), false);
      };
    return p;
  }
  // The list as the host writes it: "4U 5U 6 8U".
  static List parse(std::string_view text, bool downwards) {
    List l;
    l.downwards = downwards;
    while (!text.empty()) {
      auto end = text.find(' ');
      std::string_view word = text.substr(0, end);
      const bool reads = word.back() != 'U';
      l.records[std::stoll(std::string(reads ? word : word.substr(0, word.size() - 1)))] = reads;
      text = end == std::string_view::npos ? "" : text.substr(end + 1);
    }
    return l;
  }
};

TEST(UnreadableStretch, EndsAtARecordThatDoesNotReadAndNeverPassesOneThatDoes) {
  struct Case {
    const char* records;
    std::int64_t from;
    std::int64_t downwards, upwards;  // where it ends for a list that pages both ways, and one that pages up only
  } cases[] = {
      {"3 4U 5", 3, 4, 4},
      {"3 453U 454", 3, 453, 453},
      {"3 453U", 3, 453, 453},
      // Runs: from a record that reads, the record after it is found where the list pages
      // downwards; above one that does not, only the run's end shows.
      {"3 4U 5U 6U 7 8U 9", 3, 4, 6},
      {"3 4U 5U 6U 7 8U 9", 4, 6, 6},
      {"1U 2U 3 4U 5", 0, 1, 2},
      {"1U 2U 3 4U 5", 3, 4, 4},
      {"3 4U 5U 8U 10 12U 13", 4, 8, 8},
      {"3 4U 5U 8U 10 12U 13", 10, 12, 12},
      {"1 10U 11U 12", 9, 10, 11},
      // The latest does not read.
      {"3 4U 5 6 7 8 9 10U", 9, 10, 10},
      {"3 4U 5 6 7 8 9 10U", 3, 4, 4},
  };
  for (const auto& c : cases) {
    for (bool downwards : {true, false}) {
      SCOPED_TRACE(std::string(c.records) + " from " + std::to_string(c.from) + (downwards ? " both ways" : " upwards"));
      List l = List::parse(c.records, downwards);
      auto to = unreadableStretch(c.from, l.probes_());
      ASSERT_TRUE(to) << to.error().Text();
      EXPECT_EQ(*to, downwards ? c.downwards : c.upwards);
    }
  }
}

// Random lists with gaps in their numbers, runs of records that do not read and a latest that may
// not: from every number after which the record does not read, the stretch ends at a record that
// does not read, holds none that does, and where the list pages downwards below a record that
// reads, ends at the very record after it, in a few probes.
TEST(UnreadableStretch, HoldsOverRandomLists) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 300; ++round) {
    List l;
    std::int64_t seq = 0;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      seq += 1 + static_cast<std::int64_t>(rng() % 4 == 0 ? rng() % 500 : rng() % 3);
      l.records[seq] = rng() % 3 != 0;
    }
    // From each record, and from a number in each gap.
    std::vector<std::int64_t> starts{0};
    std::int64_t last = 0;
    for (const auto& [at, reads] : l.records) {
      if (at - last > 1) starts.push_back(last + 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(at - last - 1)));
      starts.push_back(last = at);
    }
    for (bool downwards : {true, false}) {
      l.downwards = downwards;
      for (std::int64_t from : starts) {
        auto next = l.records.upper_bound(from);
        if (next == l.records.end() || next->second) continue;
        SCOPED_TRACE(::testing::Message() << "round " << round << " from " << from << (downwards ? " both ways" : ""));
        l.probes = 0;
        auto to = unreadableStretch(from, l.probes_());
        ASSERT_TRUE(to) << to.error().Text();
        auto end = l.records.find(*to);
        ASSERT_NE(end, l.records.end()) << *to << " is no record";
        EXPECT_FALSE(end->second) << *to << " reads";
        for (auto it = next; it != end; ++it) EXPECT_FALSE(it->second) << "passed over " << it->first << ", which reads";
        auto below = l.records.upper_bound(from);
        const bool readableBelow = below == l.records.begin() || std::prev(below)->second;
        if (downwards && readableBelow) {
          EXPECT_EQ(*to, next->first);
          EXPECT_LE(l.probes, 50);
        } else {
          // The run's end: the record after it reads, or there is none.
          auto after = std::next(end);
          EXPECT_TRUE(after == l.records.end() || after->second);
        }
      }
    }
  }
}

TEST(UnreadableStretch, FailsWhereTheHostDisagreesOrFails) {
  auto never = [](std::int64_t) -> base::Result<Probed> { return Probed{}; };
  auto none = [](std::int64_t) -> base::Result<Probed> { return Probed{true, std::nullopt}; };
  auto busy = [](std::int64_t) -> base::Result<Probed> { return base::Fail(base::Error::New("busy")); };
  struct Case {
    const char* name;
    Probes probes;
    const char* error;
  } cases[] = {
      {"nothing ever reads", {never, {}}, "the host's pages after 7 do not decode at all"},
      {"the after pages fail, the latest reads", {never, none}, "the host's pages after 7 do not agree"},
      {"the host is busy", {busy, {}}, "busy"},
      {"the host is busy below", {never, busy}, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto to = unreadableStretch(7, c.probes);
    ASSERT_FALSE(to);
    EXPECT_EQ(to.error().Text(), c.error);
  }

  // A host whose pages after a number fail while the pages below one read, from a cursor that reads
  // and from one that does not: nothing is passed over.
  for (const char* layout : {"5 6 7 8 9 10", "5 6 7U 8 9 10"}) {
    SCOPED_TRACE(layout);
    List l = List::parse(layout, true);
    Probes p = l.probes_();
    p.after = never;
    auto to = unreadableStretch(7, p);
    ASSERT_FALSE(to);
    EXPECT_EQ(to.error().Text(), "the host's pages after 7 do not agree");
  }
}

}  // namespace
}  // namespace feishu
