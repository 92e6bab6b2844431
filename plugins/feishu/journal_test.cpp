#include "plugins/feishu/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/support/support.h"
#include "testing/support/tempdir.h"

namespace feishu {
namespace {

namespace fs = std::filesystem;
using openplatform::Journal;
using Taken = Journal::Taken;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { state = std::make_unique<State>(dir); }

  std::unique_ptr<InboxJournal> open(JournalLimits limits = {}) {
    return std::make_unique<InboxJournal>(*state, base::Logger::Discard(), limits);
  }
  static std::vector<std::string> payloads(Journal& j) {
    std::vector<std::string> out;
    for (auto& e : j.Pending()) out.push_back(e.payload);
    return out;
  }
  static std::vector<Taken> taken(const std::vector<Journal::Answer>& as) {
    std::vector<Taken> out;
    for (auto& a : as) out.push_back(a.taken);
    return out;
  }
  std::string file() const { return dir + "/inbox.journal"; }

  testsupport::TempDir tempDir{"journal_test"};
  std::string dir = tempDir.Path();
  std::unique_ptr<State> state;
};

TEST_F(JournalTest, EntriesOutliveTheJournalUntilDoneInTheirOrder) {
  auto j = open();
  std::vector<Journal::Event> batch{{"m:1", "one"}, {"m:2", "two\nwith a line"}, {"m:1", "one again"}, {"", "three"}};
  auto a = j->Add(batch);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Added, Taken::Held, Taken::Added}));
  j->Done((*a)[0].id);
  j.reset();  // as a pass or the process ends

  j = open();
  EXPECT_EQ(payloads(*j), (std::vector<std::string>{"two\nwith a line", "three"}));
  std::vector<Journal::Event> again{{"m:2", "two"}, {"m:1", "one, handled, delivered again"}};
  a = j->Add(again);
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Held, Taken::Added}));
  EXPECT_EQ(payloads(*j).back(), "one, handled, delivered again") << "new entries come after the old ones";
  for (auto& e : j->Pending()) j->Done(e.id);
  EXPECT_EQ(testsupport::FileText(file()), "") << "nothing left to keep";
  EXPECT_TRUE(open()->Pending().empty());
}

TEST_F(JournalTest, RecordsThatDoNotReadAreMovedAsideAndTheRestKept) {
  std::string damaged = journalRecord('+', 2, "m:2", "two");
  damaged[damaged.size() - 2] = 'X';  // a flipped byte in the payload
  std::string torn = journalRecord('+', 5, "m:5", "five, cut off by a kill");
  torn.resize(torn.size() / 2);
  std::string text = journalRecord('+', 1, "m:1", "one") + damaged + "garbage\n" + journalRecord('+', 3, "m:3", "three") +
                     journalRecord('-', 1, "", "") + journalRecord('+', 4, "m:4", "four") + torn;
  std::ofstream(file(), std::ios::binary) << text;

  auto j = open();
  EXPECT_EQ(payloads(*j), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(testsupport::FileText(file() + ".bad"), damaged + "garbage\n" + torn);
  EXPECT_EQ(testsupport::FileText(file()), journalRecord('+', 3, "m:3", "three") + journalRecord('+', 4, "m:4", "four"))
      << "written anew without what did not read";
  std::vector<Journal::Event> next{{"m:6", "six"}};
  auto a = j->Add(next);
  ASSERT_TRUE(a);
  EXPECT_GT((*a)[0].id, 4u) << "ids are never used twice";

  // Damage of the header itself, and a file that is nothing but damage.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << "+ 9 3 3 0000zzzz\nm:9six\n";
  EXPECT_TRUE(open()->Pending().empty());
}

TEST_F(JournalTest, BeyondItsBoundsAnEventIsNotTakenNorAreTheOnesAfterIt) {
  struct Case {
    const char* name;
    JournalLimits limits;
  } cases[] = {
      {"entries", {2, kJournalBytes}},
      {"bytes", {kJournalEntries, 2 * journalRecord('+', 1, "m:1", std::string(100, 'x')).size()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    auto j = open(c.limits);
    std::vector<Journal::Event> batch{{"m:1", std::string(100, 'x')},
                                      {"m:2", std::string(100, 'x')},
                                      {"m:3", std::string(100, 'x')},
                                      {"m:1", "held already"},
                                      {"m:4", "x"}};
    auto a = j->Add(batch);
    ASSERT_TRUE(a);
    EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Added, Taken::Full, Taken::Held, Taken::Full}));
    j->Done((*a)[0].id);
    std::vector<Journal::Event> later{{"m:3", std::string(100, 'x')}};
    a = j->Add(later);
    ASSERT_TRUE(a);
    EXPECT_EQ(taken(*a), std::vector<Taken>{Taken::Added}) << "room again once one is done";
  }
}

// Strangers' events have a share of their own, each sender's and all strangers' together, that the
// bound person's events never compete for; while nobody is bound, everyone is a stranger.
TEST_F(JournalTest, StrangersHaveAShareApartFromTheBoundPersons) {
  auto j = open({.entries = 2, .stranger = 2, .strangers = 3});
  auto from = [](std::vector<std::pair<std::string, std::string>> keysAndSenders) {
    std::vector<Journal::Event> out;
    for (auto& [key, sender] : keysAndSenders) out.push_back({key, "x", sender});
    return out;
  };
  auto a = j->Add(from({{"m:1", "ou_a"}, {"m:2", "ou_a"}, {"m:3", "ou_a"}, {"m:4", "ou_me"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Added, Taken::Over, Taken::Added}));
  const std::uint64_t first = (*a)[0].id;

  ASSERT_OK(state->Update([](Data& d) { d.Binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt}; }));
  a = j->Add(from({{"m:5", "ou_b"}, {"m:6", "ou_me"}, {"m:7", ""}, {"m:8", "ou_me"}, {"m:9", "ou_c"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Over, Taken::Added, Taken::Added, Taken::Full, Taken::Over}))
      << "the strangers' share is taken; the bound person's and the sender-less have theirs";
  j->Done(first);
  a = j->Add(from({{"m:5", "ou_b"}, {"m:10", "ou_me"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Full})) << "a stranger's done entry frees its room only";

  // A state that does not read names no strangers: what comes then is kept as the bound person's.
  std::ofstream(dir + "/state.json") << "not json";
  j->Done((*a)[0].id);
  a = j->Add(from({{"m:11", "ou_d"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), std::vector<Taken>{Taken::Full});
}

TEST_F(JournalTest, AStrangersShareIsBoundedInBytesToo) {
  const std::size_t one = journalRecord('+', 1, "m:1", std::string(100, 'x')).size();
  auto j = open({.strangersBytes = one});
  std::vector<Journal::Event> batch{{"m:1", std::string(100, 'x'), "ou_a"}, {"m:2", std::string(100, 'x'), "ou_b"}};
  auto a = j->Add(batch);
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Over}));
}

TEST_F(JournalTest, AFailedWriteKeepsNothingAndIsNamedUntilAWriteWorks) {
  auto j = open();
  std::vector<Journal::Event> first{{"m:1", "one"}};
  ASSERT_TRUE(j->Add(first));
  state->onStep([](std::string_view step) {
    return step == "append" ? base::Error::New("write inbox.journal: no space left on device") : base::Error();
  });
  std::vector<Journal::Event> batch{{"m:2", "two"}, {"m:3", "three"}};
  auto a = j->Add(batch);
  ASSERT_FALSE(a);
  EXPECT_EQ(state->Failure(), "inbox.journal: no space left on device");
  EXPECT_TRUE(state->failureChanged().TryReceive());
  EXPECT_EQ(payloads(*j), std::vector<std::string>{"one"});

  state->onStep({});
  a = j->Add(batch);
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Added})) << "not held: the failed write kept nothing";
  EXPECT_EQ(state->Failure(), "");
  j.reset();
  EXPECT_EQ(payloads(*open()), (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace feishu
