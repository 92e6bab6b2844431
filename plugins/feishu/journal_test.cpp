#include "plugins/feishu/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <sys/stat.h>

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
    return std::make_unique<InboxJournal>(*state, log, limits);
  }
  // The log lines that hold `what`.
  std::size_t logged(std::string_view what) {
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(what) != std::string::npos; });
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
  std::vector<std::string> lines;
  base::Logger log{base::SystemClock(), [this](std::string_view l) { lines.emplace_back(l); }};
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

// One event delivered twice, the first entry's done record damaged: after a restart both entries
// may be pending with one key, and a further delivery is held until neither is.
TEST_F(JournalTest, AKeyIsHeldWhileAnyPendingEntryCarriesIt) {
  std::string lostDone = journalRecord('-', 1, "", "");
  lostDone[lostDone.size() - 3] ^= 1;  // in the CRC
  const std::string first = journalRecord('+', 1, "m:1", "one") + lostDone;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pending;
  } cases[] = {
      {"the second handled", first + journalRecord('+', 2, "m:1", "one again") + journalRecord('-', 2, "", ""),
       {"one"}},
      {"the second pending", first + journalRecord('+', 2, "m:1", "one again"), {"one", "one again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file() + ".bad");
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text;
    auto j = open();
    EXPECT_EQ(payloads(*j), c.pending);
    std::vector<Journal::Event> again{{"m:1", "one, delivered once more"}};
    for (auto& e : j->Pending()) {
      auto a = j->Add(again);
      ASSERT_TRUE(a);
      EXPECT_EQ(taken(*a), std::vector<Taken>{Taken::Held}) << "before entry " << e.id << " is done";
      j->Done(e.id);
    }
    auto a = j->Add(again);
    ASSERT_TRUE(a);
    EXPECT_EQ(taken(*a), std::vector<Taken>{Taken::Added}) << "once none carries it";
  }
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
  std::vector<Journal::Event> held{{"m:1", "one again"}};
  ASSERT_TRUE(j->Add(held));
  EXPECT_EQ(state->Failure(), "inbox.journal: no space left on device") << "a batch that writes nothing clears nothing";

  state->onStep({});
  a = j->Add(batch);
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Added})) << "not held: the failed write kept nothing";
  EXPECT_EQ(state->Failure(), "");
  j.reset();
  EXPECT_EQ(payloads(*open()), (std::vector<std::string>{"one", "two", "three"}));
}

// ---- damage

std::string rec(std::uint64_t id, const std::string& text) {
  return journalRecord('+', id, "m:" + std::to_string(id), text);
}

std::vector<std::string> texts(const JournalRead& r) {
  std::vector<std::string> out;
  for (auto& x : r.records) out.push_back(x.payload);
  return out;
}

TEST(JournalReadTest, ReadsWhatTheEarlierWriterWrote) {
  // Bytes as zlib's CRC-32 makes them: the format on disk does not change with the reader.
  auto r = readJournal("+ 1 3 3 004ba32a\nm:1one\n");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0], (JournalRecord{'+', 1, "m:1", "one"}));
  EXPECT_EQ(rec(1, "one").substr(0, 17), "+ 1 3 3 004ba32a\n");
}

// One damaged record costs that record alone, wherever the damage is, however the text is read.
TEST(JournalReadTest, ADamagedRecordCostsItAlone) {
  const std::string one = rec(1, "one"), two = rec(2, "two, the damaged one"), three = rec(3, "three");
  std::string torn = rec(4, "four, torn by a crash");
  torn.resize(torn.size() - 5);
  std::string lfBroken = two;
  lfBroken.back() = 'X';
  struct Case {
    const char* name;
    std::string text, bad;
    std::vector<std::string> want;
  } cases[] = {
      {"torn tail", one + three + torn, torn, {"one", "three"}},
      {"torn header, then records", one + torn.substr(0, 9) + three, torn.substr(0, 9), {"one", "three"}},
      {"records after a torn tail", one + torn + three, torn, {"one", "three"}},
      {"damaged closing line feed", one + lfBroken + three, lfBroken, {"one", "three"}},
      {"line feeds", "\n" + one + "\n\n" + three + "\n", "\n\n\n\n", {"one", "three"}},
      {"only line feeds", "\n\n", "\n\n", {}},
      {"a header that claims too much", one + "+ 9 0 99999999999 00000000\n" + three, "+ 9 0 99999999999 00000000\n",
       {"one", "three"}},
  };
  for (const auto& c : cases)
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64} << 10}) {
      SCOPED_TRACE(fmt::format("{}, read {} at a time", c.name, chunk));
      auto r = readJournal(c.text, kJournalEntryBytes, chunk);
      EXPECT_EQ(texts(r), c.want);
      EXPECT_EQ(r.bad, c.bad);
    }

  // Every byte of the middle record flipped in turn: the records around it always read.
  const std::string text = one + two + three;
  for (std::size_t i = one.size(); i < one.size() + two.size(); ++i)
    for (char flip : {'\x01', '\x80'}) {  // not 0x20: the CRC's hex digits read in either case
      std::string t = text;
      t[i] = static_cast<char>(t[i] ^ flip);
      auto r = readJournal(t, kJournalEntryBytes, 5);
      ASSERT_EQ(texts(r), (std::vector<std::string>{"one", "three"})) << "byte " << i;
      ASSERT_EQ(r.bad.size(), two.size()) << "byte " << i;
    }
}

TEST(JournalReadTest, NoRecordClaimsMoreThanAnEntryHolds) {
  const std::string big = rec(1, std::string(100, 'x')), small = rec(2, "two");
  EXPECT_EQ(texts(readJournal(big + small, 100)), std::vector<std::string>{"two"});
  EXPECT_EQ(readJournal(big + small, 100).bad, big);
  EXPECT_EQ(texts(readJournal(big + small, 103)).size(), 2u) << "key and payload together";

  // Headers that each claim to end on the file's last line feed, before a sound record.
  const std::string last = rec(9, "nine");
  std::string claims;
  for (std::size_t i = 0; i < 200; ++i) {
    std::size_t rest = 200 - i;  // headers from this one on, each 26 bytes, then `last`
    claims += fmt::format("+ {:03} 0 {:08} 00000000\n", i, (rest - 1) * 26 + last.size() - 1);
  }
  auto r = readJournal(claims + last);
  EXPECT_EQ(texts(r), std::vector<std::string>{"nine"});
  EXPECT_EQ(r.bad, claims);
}

TEST_F(JournalTest, AfterATornTailThatCannotBeMovedAsideNewEntriesFollowTheLastRecord) {
  std::string torn = rec(2, "two, torn");
  torn.resize(torn.size() / 2);
  std::ofstream(file(), std::ios::binary) << rec(1, "one") + torn;
  // The folder is full: neither inbox.journal.bad nor the journal can be written anew.
  state->onStep([](std::string_view step) {
    return step == "write" ? base::Error::New("write inbox.journal.new: no space left on device") : base::Error();
  });
  auto j = open();
  EXPECT_EQ(state->Failure(), "inbox.journal: no space left on device");
  EXPECT_EQ(testsupport::FileText(file()), rec(1, "one")) << "cut back to its last record";
  std::vector<Journal::Event> three{{"m:3", "three"}}, four{{"m:4", "four"}};
  auto a3 = j->Add(three), a4 = j->Add(four);
  ASSERT_TRUE(a3 && a4);
  EXPECT_EQ(state->Failure(), "") << "the appends worked";
  j.reset();
  state->onStep({});
  j = open();
  EXPECT_EQ(payloads(*j), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_NE((*a3)[0].id, (*a4)[0].id);
}

TEST_F(JournalTest, TheBadFileIsAddedToAndKeepsItsLatestBytes) {
  JournalLimits limits;
  limits.bad = 64;
  std::ofstream(file(), std::ios::binary) << rec(1, "one") + "first damage\n";
  open(limits);
  std::ofstream(file(), std::ios::binary | std::ios::app) << "second damage\n";
  open(limits);
  EXPECT_EQ(testsupport::FileText(file() + ".bad"), "first damage\nsecond damage\n");
  const std::string more(60, 'z');
  std::ofstream(file(), std::ios::binary | std::ios::app) << more;
  EXPECT_EQ(payloads(*open(limits)), std::vector<std::string>{"one"});
  EXPECT_EQ(testsupport::FileText(file() + ".bad"), ("first damage\nsecond damage\n" + more).substr(27 + 60 - 64));
}

TEST_F(JournalTest, BeyondItsFileBoundTheJournalIsNotReadAndTheExcessMovedAside) {
  JournalLimits limits;
  limits.file = rec(1, "one").size() + rec(2, "two").size();
  limits.bad = 16;
  std::ofstream(file(), std::ios::binary) << rec(1, "one") + rec(2, "two") + rec(3, "three") + std::string(1000, 'g');
  auto j = open(limits);
  EXPECT_EQ(payloads(*j), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(testsupport::FileText(file() + ".bad"), std::string(16, 'g')) << "the latest bytes moved aside";
  EXPECT_EQ(testsupport::FileText(file()), rec(1, "one") + rec(2, "two"));
  std::vector<Journal::Event> four{{"m:4", "four"}};
  auto a = j->Add(four);
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), std::vector<Taken>{Taken::Full}) << "the file never grows past what is read";

  // Past it by less than inbox.journal.bad keeps: the damage read before the bound is kept too.
  fs::remove(file() + ".bad");
  limits.file = rec(1, "one").size() + 7 + rec(2, "two").size();
  limits.bad = 64;
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << rec(1, "one") + "damage\n" + rec(2, "two") + "excess";
  EXPECT_EQ(payloads(*open(limits)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(testsupport::FileText(file() + ".bad"), "damage\nexcess");
}

// Ids count up from every id the file holds: one that leaves the next no room does not read, none
// is handed out that the reader would refuse, and the largest that reads holds the journal up only
// until nothing is pending.
TEST_F(JournalTest, AnIdThatLeavesNoRoomDoesNotRead) {
  constexpr std::uint64_t kEnd = std::uint64_t{1} << 63;
  struct Case {
    std::uint64_t id;
    std::vector<std::string> pending;
    std::vector<Taken> taken;
  } cases[] = {
      {UINT64_MAX, {"one"}, {Taken::Added, Taken::Added}},
      {kEnd, {"one"}, {Taken::Added, Taken::Added}},
      {kEnd - 1, {"one"}, {Taken::Added, Taken::Added}},
      {kEnd - 2, {"one", "hand-made"}, {Taken::Full, Taken::Full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string handMade = journalRecord('+', c.id, "m:x", "hand-made");
    fs::remove(file() + ".bad");
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << rec(1, "one") + handMade;
    auto j = open();
    EXPECT_EQ(payloads(*j), c.pending);
    EXPECT_EQ(testsupport::FileText(file() + ".bad"), c.pending.size() == 1 ? handMade : "");
    std::vector<Journal::Event> batch{{"m:2", "two"}, {"m:3", "three"}};
    auto a = j->Add(batch);
    ASSERT_TRUE(a);
    EXPECT_EQ(taken(*a), c.taken);
    if (c.taken[0] == Taken::Added) {
      EXPECT_EQ((std::set<std::uint64_t>{1, (*a)[0].id, (*a)[1].id}).size(), 3u) << "no id handed out twice";
    }
    j.reset();
    EXPECT_EQ(open()->Pending().size(), c.pending.size() + (c.taken[0] == Taken::Added ? 2 : 0))
        << "what was added reads";

    j = open();
    for (auto& e : j->Pending()) j->Done(e.id);
    std::vector<Journal::Event> later{{"m:4", "four"}, {"m:5", "five"}};
    a = j->Add(later);
    ASSERT_TRUE(a);
    EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Added})) << "nothing pending: ids to hand out";
    j.reset();
    EXPECT_EQ(payloads(*open()), (std::vector<std::string>{"four", "five"}));
  }
}

// The file's bound holds for done records too: past it they would not be read, and their entries
// would be handled again after a restart.
TEST_F(JournalTest, DoneRecordsKeepTheFileWithinItsBound) {
  JournalLimits limits;
  const std::size_t done = journalRecord('-', 1, "", "").size();
  limits.file = rec(1, "one").size() + rec(2, "two").size() + rec(3, "six").size() + done;
  auto j = open(limits);
  std::vector<Journal::Event> batch{{"m:1", "one"}, {"m:2", "two"}, {"m:3", "six"}};
  auto a = j->Add(batch);
  ASSERT_TRUE(a);
  ASSERT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Added, Taken::Added}));
  for (int i = 0; i < 2; ++i) {
    j->Done((*a)[i].id);
    EXPECT_LE(fs::file_size(file()), limits.file);
  }
  j.reset();
  EXPECT_EQ(payloads(*open(limits)), std::vector<std::string>{"six"});
}

// A journal that is no regular file is never read nor written through; once a file is there, what
// it holds comes out once, before anything added since.
TEST_F(JournalTest, AJournalThatCannotBeReadRefusesEventsUntilItCan) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto j = open();
  EXPECT_EQ(state->Failure(), "inbox.journal: not a regular file");
  EXPECT_TRUE(j->Pending().empty());
  std::vector<Journal::Event> one{{"m:1", "one"}};
  EXPECT_FALSE(j->Add(one));
  EXPECT_TRUE(j->Loaded().empty());

  fs::remove(file());
  std::ofstream(file(), std::ios::binary) << rec(7, "from an earlier run");
  auto a = j->Add(one);
  ASSERT_TRUE(a);
  EXPECT_EQ(state->Failure(), "");
  EXPECT_GT((*a)[0].id, 7u);
  auto late = j->Loaded();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].payload, "from an earlier run");
  EXPECT_TRUE(j->Loaded().empty()) << "once";
  EXPECT_EQ(payloads(*j), (std::vector<std::string>{"from an earlier run", "one"}));
}

// A link in the journal's place is never written through, whatever it names: the journal's own
// file replaces it, holding the entries of a regular file it names, which is left as it was; a
// device or a FIFO is never opened.
TEST_F(JournalTest, ALinkInPlaceOfTheJournalIsReplacedByItsFile) {
  const std::string elsewhere = dir + "/elsewhere", nothing = dir + "/nothing", fifo = dir + "/fifo";
  const std::string earlier = rec(7, "in a file elsewhere") + rec(8, "handled") + journalRecord('-', 8, "", "");
  std::ofstream(elsewhere, std::ios::binary) << earlier;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string target;
    std::vector<std::string> taken;
  } cases[] = {
      {nothing, {}},
      {"/dev/zero", {}},
      {fifo, {}},
      {elsewhere, {"in a file elsewhere"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(file());
    fs::create_symlink(c.target, file());
    lines.clear();
    auto j = open();
    EXPECT_EQ(state->Failure(), "");
    EXPECT_EQ(payloads(*j), c.taken);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("a link in place of the inbox journal was replaced"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.target), std::string::npos) << lines[0];
    std::vector<Journal::Event> one{{"m:1", "one"}, {"m:7", "seven again"}};
    auto a = j->Add(one);
    ASSERT_TRUE(a);
    EXPECT_EQ(taken(*a)[1], c.taken.empty() ? Taken::Added : Taken::Held);
    j.reset();
    std::vector<std::string> want = c.taken;
    want.push_back("one");
    if (c.taken.empty()) want.push_back("seven again");
    EXPECT_EQ(payloads(*open()), want);
    EXPECT_EQ(testsupport::FileText(elsewhere), earlier);
    EXPECT_FALSE(fs::exists(nothing));
    EXPECT_TRUE(fs::is_fifo(fifo));
  }

  // What it names is read within the journal's bound, as the journal's own file: the excess and
  // the damage go to inbox.journal.bad, and the file it names is left as it was.
  JournalLimits limits;
  limits.file = rec(1, "one").size() + 7 + rec(2, "two").size();
  const std::string long_ = rec(1, "one") + "damage\n" + rec(2, "two") + rec(3, "past the bound");
  std::ofstream(elsewhere, std::ios::binary | std::ios::trunc) << long_;
  fs::remove(file());
  fs::remove(file() + ".bad");
  fs::create_symlink(elsewhere, file());
  EXPECT_EQ(payloads(*open(limits)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(testsupport::FileText(file()), rec(1, "one") + rec(2, "two"));
  EXPECT_EQ(testsupport::FileText(file() + ".bad"), "damage\n" + rec(3, "past the bound"));
  EXPECT_EQ(testsupport::FileText(elsewhere), long_);
  fs::remove(file() + ".bad");

  // One put in its place after the journal was read and written anew: replaced with what it holds.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << rec(1, "one") + journalRecord('-', 1, "", "") + rec(2, "two");
  auto j = open();
  fs::remove(file());
  fs::create_symlink(nothing, file());
  std::vector<Journal::Event> three{{"m:3", "three"}};
  ASSERT_TRUE(j->Add(three));
  EXPECT_EQ(state->Failure(), "");
  j.reset();
  EXPECT_EQ(payloads(*open()), (std::vector<std::string>{"two", "three"}));

  // Nor is a link in place of inbox.journal.bad: what is moved aside replaces it.
  fs::create_symlink("/dev/zero", file() + ".bad");
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << rec(1, "one") + "damage\n";
  EXPECT_EQ(payloads(*open()), std::vector<std::string>{"one"});
  EXPECT_EQ(testsupport::FileText(file() + ".bad"), "damage\n");
  EXPECT_EQ(state->Failure(), "");
}

// The journal's file removed under it (by hand, or by a cleaner) or replaced by another: before
// the next events are answered, or a done entry recorded, the journal is written anew at its name
// with every entry it holds, however it last used its file.
TEST_F(JournalTest, AFileRemovedOrReplacedUnderTheJournalIsWrittenAnew) {
  enum Last { Read, WrittenAnew, Appended };
  const char* const lastDone[] = {"read", "written anew", "appended to"};
  const std::string other = rec(9, "another file's");
  struct Harm {
    const char* name;
    std::function<void()> harm;
  } harms[] = {
      {"removed", [&] { fs::remove(file()); }},
      {"replaced",
       [&] {
         std::ofstream(file() + ".other", std::ios::binary) << other;
         fs::rename(file() + ".other", file());
       }},
  };
  for (const auto& h : harms)
    for (Last last : {Read, WrittenAnew, Appended}) {
      SCOPED_TRACE(fmt::format("{}, last {}", h.name, lastDone[last]));
      lines.clear();
      std::ofstream(file(), std::ios::binary | std::ios::trunc)
          << rec(1, "one") + (last == WrittenAnew ? rec(2, "handled") + journalRecord('-', 2, "", "") : "");
      auto j = open();
      std::vector<std::string> want{"one"};
      if (last == Appended) {
        std::vector<Journal::Event> three{{"m:3", "three"}};
        ASSERT_TRUE(j->Add(three));
        want.push_back("three");
      }
      h.harm();
      std::vector<Journal::Event> batch{{"m:4", "four"}, {"m:1", "one again"}};
      auto a = j->Add(batch);
      ASSERT_TRUE(a);
      EXPECT_EQ(taken(*a), (std::vector<Taken>{Taken::Added, Taken::Held}));
      want.push_back("four");
      EXPECT_EQ(logged(fmt::format("the inbox journal was {} while in use, and was written anew", h.name)), 1u);
      j.reset();  // as a kill: nothing more is written
      EXPECT_EQ(payloads(*open()), want);
    }

  // Removed, and then only a done entry recorded: the rest are written anew, not left behind.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << rec(1, "one") + rec(2, "two");
  auto j = open();
  fs::remove(file());
  j->Done(1);
  j.reset();
  EXPECT_EQ(payloads(*open()), std::vector<std::string>{"two"});

  // The same with the file open for appending, and removed with nothing coming after but the end
  // of the pass.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << rec(1, "one") + rec(2, "two");
  j = open();
  std::vector<Journal::Event> three{{"m:3", "three"}};
  ASSERT_TRUE(j->Add(three));
  fs::remove(file());
  j->Done(1);
  j.reset();
  EXPECT_EQ(payloads(*open()), (std::vector<std::string>{"two", "three"}));
  j = open();
  ASSERT_TRUE(j->Add(three));
  fs::remove(file());
  j->Check();
  j.reset();
  EXPECT_EQ(payloads(*open()), (std::vector<std::string>{"two", "three"}));

  // A file put in its place where there was none: what the journal writes does not follow it.
  fs::remove(file());
  j = open();
  std::ofstream(file(), std::ios::binary) << "another file\n";
  std::vector<Journal::Event> five{{"m:5", "five"}};
  ASSERT_TRUE(j->Add(five));
  EXPECT_EQ(readJournal(testsupport::FileText(file())).bad, "");
  j.reset();
  EXPECT_EQ(payloads(*open()), std::vector<std::string>{"five"});
}

// Removed, and the folder cannot be written: nothing is taken, the status line says why, and once
// the folder can be written the journal is whole again.
TEST_F(JournalTest, AJournalRemovedThatCannotBeWrittenAnewTakesNothing) {
  std::ofstream(file(), std::ios::binary) << rec(1, "one");
  auto j = open();
  fs::remove(file());
  state->onStep([](std::string_view step) {
    return step == "write" ? base::Error::New("write inbox.journal.new: no space left on device") : base::Error();
  });
  std::vector<Journal::Event> two{{"m:2", "two"}}, one{{"m:1", "one again"}};
  EXPECT_FALSE(j->Add(two));
  EXPECT_FALSE(j->Add(one)) << "not held: the entry that holds it is on no disk";
  EXPECT_EQ(state->Failure(), "inbox.journal: no space left on device");
  EXPECT_EQ(logged("the inbox journal was removed while in use, and could not be written anew"), 2u);
  state->onStep({});
  auto a = j->Add(two);
  ASSERT_TRUE(a);
  EXPECT_EQ(taken(*a), std::vector<Taken>{Taken::Added});
  EXPECT_EQ(state->Failure(), "");
  j.reset();
  EXPECT_EQ(payloads(*open()), (std::vector<std::string>{"one", "two"}));
}

// An entry is acknowledged only once the file is found after a crash: the folder is synced after
// the file is made, and after it is written anew.
TEST_F(JournalTest, NothingIsTakenUntilTheFolderHoldsTheFile) {
  std::vector<std::string> steps;
  bool failing = true;
  state->onStep([&](std::string_view step) {
    steps.emplace_back(step);
    return failing && step.starts_with("sync") ? base::Error::New("sync: input/output error") : base::Error();
  });
  auto j = open();
  std::vector<Journal::Event> one{{"m:1", "one"}};
  EXPECT_FALSE(j->Add(one)) << "made, but not in the folder for sure";
  EXPECT_EQ(testsupport::FileText(file()), "");
  failing = false;
  ASSERT_TRUE(j->Add(one));
  EXPECT_EQ(steps, (std::vector<std::string>{"append", "sync folder", "append", "sync folder"}));
  std::vector<Journal::Event> two{{"m:2", "two"}};
  steps.clear();
  ASSERT_TRUE(j->Add(two));
  EXPECT_EQ(steps, std::vector<std::string>{"append"}) << "once is enough";

  // Read and written anew (a done record to drop), but the folder's sync fails.
  j->Done(1);
  j.reset();
  failing = true;
  j = open();
  EXPECT_EQ(state->Failure(), "inbox.journal: input/output error");
  EXPECT_EQ(payloads(*j), std::vector<std::string>{"two"});
  EXPECT_EQ(logged("the inbox journal was written anew but its folder not synced"), 1u);
  EXPECT_EQ(logged("was not read"), 0u) << "it was";
  std::vector<Journal::Event> three{{"m:3", "three"}};
  EXPECT_FALSE(j->Add(three));
  failing = false;
  steps.clear();
  ASSERT_TRUE(j->Add(three));
  EXPECT_EQ(steps, (std::vector<std::string>{"append", "sync folder"}));
}

}  // namespace
}  // namespace feishu
