#include "plugins/feishu/store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "plugins/feishu/journal.h"
#include "testing/support/support.h"
#include "testing/support/tempdir.h"

extern char** environ;

namespace feishu {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// waitChild waits for a forked child and gives its exit status, or -1 when it did not exit.
int waitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class StateTest : public ::testing::Test {
 protected:
  std::string file() const { return dir + "/state.json"; }
  std::string tmp() const { return dir + "/state.json.new"; }

  // lockedElsewhere tells whether a new process finds the folder locked.
  bool lockedElsewhere() const {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(State(dir).Lock() ? 0 : 7);
    return waitChild(pid) == 7;
  }

  // seed writes a state with the given epoch through the store.
  void seed(State& st, std::int64_t epoch) {
    ASSERT_OK(st.Update([&](Data& d) { d.Epoch = epoch; }));
  }

  testsupport::TempDir tempDir{"state_test"};
  std::string dir = tempDir.Path();
};

TEST_F(StateTest, MissingOrNullFileIsEmpty) {
  State st(dir);
  for (const char* content : {static_cast<const char*>(nullptr), "null", " null\n"}) {
    SCOPED_TRACE(content ? content : "(no file)");
    if (content) put(file(), content);
    auto d = st.Read();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, Data{});
    EXPECT_FALSE(d->Binding);
  }

  State fresh(dir + "/sub");  // not even the folder exists
  auto d = fresh.Read();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, Data{});

  fs::remove(file());
  seed(st, 1);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(StateTest, UnreadableFileFailsEveryReadAndUpdate) {
  struct {
    const char* content;
    const char* text;  // part of the error text
  } cases[] = {
      {"", "state.json"},
      {"{\"Epoch\": 1", "state.json"},
      {"[]", "array"},
      {R"({"Epoch": "3"})", "Data.Epoch"},
      {R"({"Epoch": 1.5})", "Data.Epoch"},
      {R"({"Epoch": 9223372036854775808})", "Data.Epoch"},
      {R"({"Replies": {"Sent": [1]}})", "Replies.Sent"},
      {R"({"Cards": {"k": {"Choices": "allow"}}})", "Card.Choices"},
      {R"({"Cards": {"k": {"ClosedAt": 5}}})", "Card.ClosedAt"},
      {R"({"Cards": []})", "Data.Cards"},
      {R"({"Binding": {"BoundAt": "yesterday"}})", "Binding.BoundAt"},
      {R"({"Binding": {"BoundAt": "2026-01-02T03:04:05"}})", "Binding.BoundAt"},
      {R"({"Binding": {"BoundAt": "3000-01-01T00:00:00Z"}})", "Binding.BoundAt"},
      {R"({"Binding": "ou_1"})", "Data.Binding"},
      {R"({"Turns": {"Held": {"t": {"Texted": "yes"}}}})", "Held.Texted"},
  };
  State st(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put(file(), c.content);
    auto d = st.Read();
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Text().find(c.text), std::string::npos) << d.error().Text();
    bool called = false;
    base::Error err = st.Update([&](Data&) { called = true; });
    EXPECT_TRUE(err);
    EXPECT_FALSE(called);
    EXPECT_EQ(testsupport::FileText(file()), c.content);
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_TRUE(st.Unreadable().starts_with("state.json: ")) << st.Unreadable();
  }
}

// The status line learns at once when the state stops and starts reading again.
TEST_F(StateTest, UnreadableIsNamedWhileItLastsAndSignalled) {
  State st(dir);
  seed(st, 1);
  const std::string good = testsupport::FileText(file());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)st.failureChanged().TryReceive();  // whatever the seed signalled
  put(file(), "not json");
  EXPECT_FALSE(st.Read());
  EXPECT_TRUE(st.failureChanged().Wait(ctx));
  EXPECT_NE(st.Unreadable(), "");
  EXPECT_EQ(st.Failure(), "") << "nothing failed to be written";
  put(file(), good);
  EXPECT_TRUE(st.Read());
  EXPECT_TRUE(st.failureChanged().Wait(ctx));
  EXPECT_EQ(st.Unreadable(), "");
}

// What is posted is recorded afterwards: a store that has not yet written, as at the start of every
// pass, tests the folder before it lets the first post out, and then trusts its last write.
TEST_F(StateTest, WritableTestsTheFolderBeforeTheFirstPostAndWhileWritesFail) {
  {
    State before(dir);
    seed(before, 7);
  }
  const base::Error full = base::Error::New("write state.json.new: no space left on device");
  bool failing = true;
  int writes = 0;
  State st(dir);  // a new pass over a folder that cannot be written
  st.onStep([&](std::string_view step) {
    writes += step == "write";
    return failing ? full : base::Error();
  });
  EXPECT_TRUE(st.Writable());
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(st.Failure(), "state.json: no space left on device");
  EXPECT_TRUE(st.Writable()) << "tried again while it fails";
  EXPECT_EQ(writes, 2);

  failing = false;
  EXPECT_OK(st.Writable());
  EXPECT_EQ(st.Read()->Epoch, 7) << "written as it was";
  EXPECT_OK(st.Writable());
  EXPECT_EQ(writes, 3) << "no write per post while writes work";
  EXPECT_EQ(st.Failure(), "");

  State next(dir);
  EXPECT_OK(next.Update([](Data& d) { d.Epoch = 8; }));
  int tested = 0;
  next.onStep([&](std::string_view step) {
    tested += step == "write";
    return base::Error();
  });
  EXPECT_OK(next.Writable());
  EXPECT_EQ(tested, 0) << "a store that has written knows";
}

TEST_F(StateTest, FailedUpdateLeavesTheOldState) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(State&)> arrange;
    std::function<base::Error(Data&)> change;
    std::function<void()> tidy;
  };
  auto bump = [](Data& d) {
    d.Epoch = 99;
    return base::Error();
  };
  Case cases[] = {
      {"the change fails after changing", [](State&) {},
       [&](Data& d) {
         d.Epoch = 99;
         d.Stopped = "x";
         return boom;
       },
       [] {}},
      {"the new file cannot be made", [&](State&) { ASSERT_EQ(::mkdir(tmp().c_str(), 0700), 0); }, bump,
       [&] { fs::remove(tmp()); }},
      {"the rename fails", [&](State& st) {
         st.onStep([&](std::string_view step) { return step == "rename" ? boom : base::Error(); });
       },
       bump, [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st(dir);
    seed(st, 1);
    const std::string before = testsupport::FileText(file());
    struct stat st0 {};
    ASSERT_EQ(::stat(file().c_str(), &st0), 0);

    c.arrange(st);
    base::Error err = st.Update(c.change);
    EXPECT_TRUE(err);
    EXPECT_EQ(testsupport::FileText(file()), before);
    struct stat st1 {};
    ASSERT_EQ(::stat(file().c_str(), &st1), 0);
    EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::is_regular_file(tmp()));
    auto d = st.Read();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Epoch, 1);

    c.tidy();
    st.onStep(nullptr);
    EXPECT_OK(st.Update(bump));  // the next update tries again from the file
    EXPECT_EQ(st.Read()->Epoch, 99);
  }

  State st(dir);
  EXPECT_TRUE(st.Update([&](Data&) { return boom; }).Is(boom));
}

// Once the rename is done the new state is what every read sees: a folder that then fails to sync
// is worth a warning, not a failure that would tell a caller its change was not made.
TEST_F(StateTest, AFailedFolderSyncAfterTheRenameCountsAsMade) {
  std::vector<std::string> lines;
  base::Logger log(base::SystemClock(), [&](std::string_view l) { lines.emplace_back(l); });
  State st(dir, log);
  seed(st, 1);
  st.onStep([](std::string_view step) { return step == "sync" ? base::Error::New("sync: input/output error") : base::Error(); });
  EXPECT_OK(st.Update([](Data& d) { d.Epoch = 2; }));
  auto d = st.Read();
  ASSERT_OK(d);
  EXPECT_EQ(d->Epoch, 2);
  EXPECT_FALSE(fs::exists(tmp()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"state.json was replaced but its folder not synced\" "
                          "error=\"the folder was not synced: sync: input/output error\""),
            std::string::npos)
      << lines[0];
}

TEST_F(StateTest, WriteThatRunsOutOfSpaceLeavesTheOldState) {
  State st(dir);
  seed(st, 1);
  const std::string before = testsupport::FileText(file());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file size limit makes the write of state.json.new stop part way, as a full disk does.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(before.size() + 10), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    base::Error err = st.Update([](Data& d) { d.Stopped = std::string(4096, 'x'); });
    ::_exit(err && err.Text().find("state.json.new") != std::string::npos ? 0 : 1);
  }
  EXPECT_EQ(waitChild(pid), 0);
  EXPECT_EQ(testsupport::FileText(file()), before);
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(StateTest, CrashBetweenWriteAndRenameLeavesAReadableState) {
  State st(dir);
  seed(st, 1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    State child(dir);
    child.onStep([&](std::string_view step) {
      if (step == "rename") {
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
      }
      return base::Error();
    });
    (void)child.Update([](Data& d) { d.Epoch = 2; });
    ::_exit(3);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(waitChild(pid), -1);
  ::close(ready[0]);
  ::close(ready[1]);

  ASSERT_TRUE(fs::exists(tmp()));  // the complete new file that never got renamed
  EXPECT_NE(testsupport::FileText(tmp()).find("\"Epoch\": 2"), std::string::npos);
  auto d = st.Read();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Epoch, 1);

  ASSERT_OK(st.Update([](Data& d) { d.Epoch += 10; }));
  EXPECT_EQ(st.Read()->Epoch, 11);
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(StateTest, LeftoverNewFileIsReplaced) {
  State st(dir);
  seed(st, 1);
  put(tmp(), "{\"Epoch\": 7, \"Rep");
  ::chmod(tmp().c_str(), 0644);
  ASSERT_OK(st.Update([](Data& d) { d.Epoch++; }));
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(st.Read()->Epoch, 2);
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(StateTest, UpdatesInOneProcessDoNotLoseEachOther) {
  State st(dir);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 25; ++i)
          EXPECT_OK(st.Update([](Data& d) { sent(d.Replies, std::to_string(++d.Epoch)); }));
      });
  }
  auto d = st.Read();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Epoch, 100);
  EXPECT_EQ(d->Replies.Sent.size(), 100u);
}

TEST(Replies, SentKeepsTheLast500) {
  Replies r;
  for (int i = 0; i < 500; ++i) sent(r, "m" + std::to_string(i));
  EXPECT_EQ(r.Sent.size(), 500u);
  EXPECT_TRUE(wasSent(r, "m0"));

  sent(r, "m500");  // the 501st drops the oldest
  ASSERT_EQ(r.Sent.size(), 500u);
  EXPECT_EQ(r.Sent.front(), "m1");
  EXPECT_EQ(r.Sent.back(), "m500");
  EXPECT_FALSE(wasSent(r, "m0"));
  EXPECT_TRUE(wasSent(r, "m1"));
  EXPECT_TRUE(wasSent(r, "m500"));
  EXPECT_FALSE(wasSent(r, "m"));

  // A longer list read from a file is cut back at the next append.
  r.Sent.assign(600, "old");
  sent(r, "new");
  EXPECT_EQ(r.Sent.size(), 500u);
  EXPECT_EQ(r.Sent.back(), "new");
}

TEST_F(StateTest, OpenStateMakesThePrivateFolder) {
  auto st = OpenState(dir + "/a/b/");
  ASSERT_OK(st);
  EXPECT_EQ(modeOf(dir + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir + "/a/b"), 0700u);
  EXPECT_OK((*st)->Update([](Data& d) { d.Epoch = 1; }));
  EXPECT_TRUE(fs::exists(dir + "/a/b/state.json"));

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_OK(OpenState(dir));
  EXPECT_EQ(modeOf(dir), 0700u);

  put(dir + "/file", "");
  auto none = OpenState(dir + "/file/sub");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("not a directory"), std::string::npos) << none.error().Text();
}

TEST_F(StateTest, SecondLockInThisProcessFailsUntilUnlocked) {
  State st(dir), other(dir);
  auto first = st.Lock();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(modeOf(dir + "/lock"), 0600u);

  for (State* s : {&st, &other}) {
    auto second = s->Lock();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Text().starts_with("another velk-feishu holds this state directory? "))
        << second.error().Text();
    EXPECT_TRUE(second.error().Cause());
    EXPECT_TRUE(second.error().Text().ends_with(second.error().Cause().Text()));
  }

  (*first)();
  auto third = other.Lock();
  ASSERT_TRUE(third) << third.error().Text();
  { Unlock dropped = std::move(*third); }  // going out of scope unlocks as well
  EXPECT_TRUE(st.Lock());
  EXPECT_TRUE(fs::exists(dir + "/lock"));
  EXPECT_EQ(fs::file_size(dir + "/lock"), 0u);
}

TEST_F(StateTest, LockExcludesOtherProcesses) {
  State st(dir);
  {
    auto held = st.Lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(lockedElsewhere());
  }
  EXPECT_FALSE(lockedElsewhere());

  // A program that takes a classic record lock of the byte keeps us out too.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open((dir + "/lock").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(st.Lock());
  ::kill(pid, SIGKILL);
  waitChild(pid);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(st.Lock());
}

// The lock file removed under a running plugin, as a tidy person or a cleaner might: neither this
// process nor another gets in beside the holder, and once it lets go the lock is there to take.
TEST_F(StateTest, RemovingTheLockFileDoesNotFreeTheFolder) {
  State st(dir), other(dir);
  auto held = st.Lock();
  ASSERT_TRUE(held);
  ASSERT_TRUE(fs::remove(dir + "/lock"));
  auto second = other.Lock();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("another velk-feishu holds this state directory? "))
      << second.error().Text();
  EXPECT_TRUE(lockedElsewhere());

  // Replaced rather than removed: the same.
  put(dir + "/lock", "");
  EXPECT_FALSE(other.Lock());
  EXPECT_TRUE(lockedElsewhere());

  (*held)();
  EXPECT_FALSE(lockedElsewhere());
  EXPECT_TRUE(other.Lock());
  EXPECT_TRUE(fs::exists(dir + "/lock"));
}

// Where the file system refuses to lock the folder itself, the lock file alone keeps a second
// process out, and only while it keeps its name; once it is removed or replaced the store writes
// nothing more, neither state.json nor the inbox journal.
TEST_F(StateTest, WhereTheFolderCannotBeLockedTheLockHoldsWhileItsFileKeepsItsName) {
  auto refused = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    std::vector<std::string> lines;
    base::Logger log(base::SystemClock(), [&](std::string_view l) { lines.emplace_back(l); });
    State st(dir, log), other(dir);
    st.onFolderLock(refused);
    other.onFolderLock(refused);
    seed(st, 1);
    auto held = st.Lock();
    ASSERT_TRUE(held) << held.error().Text();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the state folder cannot be locked, only its lock file"), std::string::npos) << lines[0];
    EXPECT_EQ(st.LockNote(), "状态文件夹仅由锁文件锁定 (the state folder is locked by its lock file only)");
    EXPECT_FALSE(other.Lock()) << "the lock file still keeps others out";
    EXPECT_OK(st.Held());
    InboxJournal journal(st, log);
    std::vector<openplatform::Journal::Event> one{{"m:1", "one"}};
    ASSERT_TRUE(journal.Add(one));

    if (replaced) {
      put(dir + "/lock.new", "");
      ASSERT_EQ(::rename((dir + "/lock.new").c_str(), (dir + "/lock").c_str()), 0);
    } else {
      ASSERT_TRUE(fs::remove(dir + "/lock"));
    }
    auto second = other.Lock();  // what the weaker lock cannot prevent
    ASSERT_TRUE(second) << second.error().Text();
    auto lost = st.Held();
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost.Is(LockLost())) << lost.Text();
    EXPECT_TRUE(st.lockLost().TryReceive());
    EXPECT_EQ(st.LockNote(), "锁文件已被移除或替换，已停止 (the lock file was removed or replaced: stopped)");

    const std::string state = testsupport::FileText(file()), inbox = testsupport::FileText(dir + "/inbox.journal");
    EXPECT_TRUE(st.Update([](Data& d) { d.Epoch = 9; }).Is(LockLost()));
    EXPECT_TRUE(st.Writable().Is(LockLost()));
    std::vector<openplatform::Journal::Event> two{{"m:2", "two"}};
    EXPECT_FALSE(journal.Add(two));
    journal.Done(1);
    EXPECT_EQ(testsupport::FileText(file()), state);
    EXPECT_EQ(testsupport::FileText(dir + "/inbox.journal"), inbox);
    EXPECT_EQ(st.Failure(), "") << "no failure of the disk";
    fs::remove(dir + "/inbox.journal");
  }
}

TEST_F(StateTest, ChildProgramsDoNotInheritTheLock) {
  State st(dir);
  auto held = st.Lock();
  ASSERT_TRUE(held);
  pid_t pid;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  (*held)();
  // The spawn returns once the child execs, a moment before the child's copies of the descriptors
  // are closed: the lock is free a moment later, long before the child ends.
  EXPECT_TRUE(testsupport::Eventually("the lock free again", [&] { return st.Lock().has_value(); },
                                        std::chrono::seconds(5)));
  ::kill(pid, SIGKILL);
  waitChild(pid);
}

}  // namespace
}  // namespace feishu
