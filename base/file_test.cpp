/*
 * Runs the file functions against real files, pipes and links in a temporary folder. Failures of a
 * write are injected through WriteOptions::step, which also lets a test look at the temporary file
 * halfway. An Error converts to true when it holds a failure, so ASSERT_FALSE around WriteFile or
 * MakeDirs means success.
 */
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
    auto r = ReadFile(path, 1 << 20);
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r ? **r : "<none>";
  }
  // Must stay above dir, whose initializer uses it: members are initialized in the order of their
  // declaration.
  testsupport::TempDir tempDir{"file_test"};
  std::string dir = tempDir.Path();
};

TEST_F(FileTest, WriteReplacesTheFileThroughItsTemporaryFile) {
  const std::string file = dir + "/voice.json";
  EXPECT_EQ(ReadFile(file, 1 << 20).value(), std::nullopt);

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
  // The mask drops the file type bits and leaves the permissions, here the default mode of
  // WriteOptions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, AFailureBeforeTheRenameKeepsTheOldContent) {
  const std::string file = dir + "/state.json", temp = dir + "/state.json.new";
  ASSERT_FALSE(WriteFile(file, "old"));
  // At "write" no temporary file exists yet; at "rename" a complete one does, and WriteFile has to
  // remove it. Either way the injected error comes back unwrapped.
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
  // NotSynced is the only cause in the chain; the injected error survives just as text after the
  // colon.
  EXPECT_EQ(err.Text(), "the folder was not synced: sync: i/o error");
  EXPECT_EQ(read(file), "new");
}

// What is not a regular file is refused at once, a FIFO without a writer included, which a blocking
// open would wait on for ever.
TEST_F(FileTest, ReadRefusesWhatIsNoRegularFileWithoutWaiting) {
  const std::string fifo = dir + "/fifo", zero = dir + "/zero", linked = dir + "/linked";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  // Each of these can be opened for reading, so it is the check of the file's type that refuses
  // them: zero leads through a link to a device, and dir is a folder.
  for (const std::string& path : {fifo, zero, dir}) {
    SCOPED_TRACE(path);
    auto r = ReadFile(path, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open " + path + ": not a regular file");
  }
  ASSERT_FALSE(WriteFile(dir + "/plain", "text"));
  fs::create_symlink(dir + "/plain", linked);
  EXPECT_EQ(read(linked), "text") << "a link to a regular file reads as the file";
}

// A file a person names may be a pipe (a shell's process substitution): read to its end.
TEST_F(FileTest, ReadOfAnyKindTakesAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Six bytes fit in the pipe, so the write returns with no reader. The write end is closed before
  // the read, as ReadFile would otherwise wait for an end that does not come.
  ASSERT_EQ(::write(fds[1], "spoken", 6), 6);
  ::close(fds[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(ReadFile(path, 1 << 20, true).value(), "spoken");
  ::close(fds[0]);
  // A missing file gives an empty optional with anyKind as well, and not an error.
  EXPECT_EQ(ReadFile(dir + "/none", 1 << 20, true).value(), std::nullopt);
}

TEST_F(FileTest, ReadStopsAtTheCallersLimit) {
  const std::string file = dir + "/state.json";
  ASSERT_FALSE(WriteFile(file, std::string(100, 'x')));
  EXPECT_EQ(ReadFile(file, 100).value(), std::string(100, 'x')) << "up to the limit is fine";
  // A limit of 99 makes the first read ask for 100 bytes, one more than allowed, and the file has
  // them.
  auto over = ReadFile(file, 99);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(TooLarge()));
  EXPECT_EQ(over.error().Text(), "read " + file + ": larger than its limit of 99 bytes");
  // A sparse file of a terabyte: refused after the limit's worth, not read through.
  ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 40), 0);
  // The limit is 4 MiB, so reading stops one byte past that and the rest of the terabyte is not
  // touched.
  EXPECT_TRUE(ReadFile(file, 4 << 20).error().Is(TooLarge()));
}

TEST_F(FileTest, MakeDirsFailures) {
  ASSERT_FALSE(WriteFile(dir + "/plain", ""));
  // mkdir fails on plain because the name is taken, and stat then shows that it is no folder, so
  // the error names plain and not sub.
  EXPECT_EQ(MakeDirs(dir + "/plain/sub", 0700).Text(), "mkdir " + dir + "/plain: not a directory");
  // The trailing slash adds no step of its own: b is the last folder made.
  ASSERT_FALSE(MakeDirs(dir + "/a/b/", 0700));
  EXPECT_TRUE(fs::is_directory(dir + "/a/b"));
  EXPECT_FALSE(MakeDirs(dir + "/a/b", 0700)) << "an existing folder is no failure";
}

}  // namespace
}  // namespace base
