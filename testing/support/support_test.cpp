/*
 * Checks the polling helpers and the temporary folders against real time, a fake clock and the
 * real file system. The clock tests count looks or compare clock readings, so a look or step too
 * many shows. The folder tests go through withTmpdir, which changes the environment of the whole
 * process while its callback runs and then restores it.
 */
#include "testing/support/support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/support/tempdir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(Never, FailsAsSoonAsItHappensNamingIt) {
  // An hour: waiting the span out before failing would run into the test's time-out.
  int looks = 0;
  auto r = Never("the third look", [&] { return ++looks == 3; }, std::chrono::hours(1));
  EXPECT_FALSE(r);
  // Two looks find nothing and the third ends the wait, with no further look.
  EXPECT_EQ(looks, 3);
  EXPECT_NE(std::string(r.message()).find("the third look"), std::string::npos) << r.message();
}

TEST(Never, LooksUntilTheSpanIsOver) {
  const auto start = Steady::now();
  Steady::time_point last;
  auto r = Never("anything", [&] {
    last = Steady::now();
    return false;
  }, 30ms);
  EXPECT_TRUE(r) << r.message();
  // start is taken before Never takes its own, so a last look after the full span is at least 30ms
  // from it.
  EXPECT_GE(last - start, 30ms) << "what happens at the end of the span is seen too";
}

TEST(AdvanceUntil, MovesTheClockInStepsUntilItHolds) {
  base::FakeClock clock;
  const auto start = clock.Monotonic();
  auto moved = [&] { return clock.Monotonic() - start; };
  auto r = AdvanceUntil("a second", clock, 250ms, 60s, [&] { return moved() >= 1s; });
  EXPECT_TRUE(r) << r.message();
  // Four steps of 250ms make exactly 1s; the look after the fourth ends the loop before another
  // step.
  EXPECT_EQ(moved(), 1s) << "no step after it held";

  // Given up once the clock has moved by the limit; either way the result names what it waited for.
  r = AdvanceUntil("the impossible", clock, 250ms, 2s, [] { return false; });
  EXPECT_FALSE(r);
  // The clock keeps the 1s from before, and eight more steps of 250ms add the 2s limit.
  EXPECT_EQ(moved(), 3s);
  EXPECT_NE(std::string(r.message()).find("the impossible"), std::string::npos) << r.message();
  r = AdvanceUntil("the present", clock, 250ms, 2s, [] { return true; });
  EXPECT_NE(std::string(r.message()).find("the present"), std::string::npos) << r.message();
  // The condition held at the first look, so the clock did not move.
  EXPECT_EQ(moved(), 3s);
}

// withTmpdir runs f with TMPDIR set to dir (unset when empty), then puts TMPDIR back.
template <class F>
void withTmpdir(const std::string& dir, F f) {
  const char* old = getenv("TMPDIR");
  // The value is copied because setenv and unsetenv may invalidate the pointer that getenv gave.
  std::optional<std::string> was = old ? std::optional<std::string>(old) : std::nullopt;
  if (dir.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", dir.c_str(), 1);
  f();
  if (was)
    setenv("TMPDIR", was->c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(TempDir, IsAFolderOfItsOwnRemovedWithAllItHolds) {
  TempDir outer("tempdir-test");
  // The slash added here is stripped by TempDir, so the paths below contain no double slash.
  withTmpdir(outer.Path() + "/", [&] {
    std::string path;
    {
      TempDir a("one"), b("one");
      path = a.Path();
      EXPECT_NE(a.Path(), b.Path());
      EXPECT_TRUE(path.starts_with(outer.Path() + "/one-")) << path << ": under TMPDIR";
      EXPECT_TRUE(fs::is_directory(path));
      EXPECT_EQ(a.File("x.json"), path + "/x.json");
      fs::create_directories(path + "/sub/deeper");
      std::ofstream(a.File("sub/deeper/f")) << "data";

      TempDir moved(std::move(b));
      // The move leaves b's path empty, so b's destructor removes nothing and only the new owner
      // deletes the folder.
      EXPECT_TRUE(b.Path().empty());
      EXPECT_TRUE(fs::is_directory(moved.Path()));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(outer.Path())) << "the moved folder went with its new owner";
  });
  withTmpdir("", [] {
    TempDir d("tempdir-test");
    EXPECT_TRUE(d.Path().starts_with("/tmp/tempdir-test-")) << d.Path();
  });
}

TEST(TempDir, ForSocketsLeavesRoomForASocketName) {
  TempDir outer("tempdir-test");
  // ForSockets adds 49 bytes to the parent here: 8 for "fakehost", 9 for the separators and
  // suffix, 32 for the socket's name. A parent over 58 bytes therefore passes 107, and this one
  // has more than 100, so /tmp is taken.
  const std::string deep = outer.Path() + "/" + std::string(100, 'd');
  fs::create_directories(deep);
  withTmpdir(deep, [&] {
    EXPECT_TRUE(TempDir("plain").Path().starts_with(deep + "/plain-"));
    TempDir d = TempDir::ForSockets("fakehost");
    EXPECT_TRUE(d.Path().starts_with("/tmp/fakehost-")) << d.Path();
  });
  withTmpdir(outer.Path(), [&] {
    TempDir d = TempDir::ForSockets("fakehost");
    EXPECT_EQ(fs::path(d.Path()).parent_path(), outer.Path()) << "TMPDIR where it leaves room";
    // A name of 32 bytes is the longest that ForSockets reserves room for.
    EXPECT_LE(d.File(std::string(32, 's')).size(), 107u);
  });
}

}  // namespace
}  // namespace testsupport
