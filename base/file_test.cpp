#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/tempdir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

struct FileTest : ::testing::Test {
  std::string read(const std::string& path) {
    auto r = ReadFile(path);
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r ? **r : "<none>";
  }
  testsupport::TempDir tempDir{"file_test"};
  std::string dir = tempDir.Path();
};

TEST_F(FileTest, WriteReplacesTheFileThroughItsTemporaryFile) {
  const std::string file = dir + "/voice.json";
  EXPECT_EQ(ReadFile(file).value(), std::nullopt);

  bool tempComplete = false;
  WriteOptions o;
  o.step = [&](std::string_view step) {
    if (step == "rename") tempComplete = read(file + ".tmp") == "new";
    return Error();
  };
  ASSERT_FALSE(WriteFile(file, "old"));
  ASSERT_FALSE(WriteFile(file, "new", o));
  EXPECT_TRUE(tempComplete) << "the content is whole in voice.json.tmp before the rename";
  EXPECT_EQ(read(file), "new");
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, AFailureBeforeTheRenameKeepsTheOldContent) {
  const std::string file = dir + "/state.json", temp = dir + "/state.json.new";
  ASSERT_FALSE(WriteFile(file, "old"));
  for (const char* failing : {"write", "rename"}) {
    SCOPED_TRACE(failing);
    WriteOptions o;
    o.temp = temp;
    o.step = [&](std::string_view step) { return step == failing ? Error::New("disk full") : Error(); };
    Error err = WriteFile(file, "new", o);
    EXPECT_EQ(err.Text(), "disk full");
    EXPECT_FALSE(err.Is(NotSynced()));
    EXPECT_EQ(read(file), "old");
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST_F(FileTest, AFailedFolderSyncLeavesTheNewContentInPlace) {
  const std::string file = dir + "/state.json";
  ASSERT_FALSE(WriteFile(file, "old"));
  WriteOptions o;
  o.step = [](std::string_view step) { return step == "sync" ? Error::New("sync: i/o error") : Error(); };
  Error err = WriteFile(file, "new", o);
  EXPECT_TRUE(err.Is(NotSynced())) << err.Text();
  EXPECT_EQ(err.Text(), "the folder was not synced: sync: i/o error");
  EXPECT_EQ(read(file), "new");
}

TEST_F(FileTest, ReadAndMakeDirsFailures) {
  EXPECT_EQ(ReadFile(dir).error().Text(), "read " + dir + ": is a directory");
  ASSERT_FALSE(WriteFile(dir + "/plain", ""));
  EXPECT_EQ(MakeDirs(dir + "/plain/sub", 0700).Text(), "mkdir " + dir + "/plain: not a directory");
  ASSERT_FALSE(MakeDirs(dir + "/a/b/", 0700));
  EXPECT_TRUE(fs::is_directory(dir + "/a/b"));
  EXPECT_FALSE(MakeDirs(dir + "/a/b", 0700)) << "an existing folder is no failure";
}

}  // namespace
}  // namespace base
