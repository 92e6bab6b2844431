#pragma once
// A folder of its own for a test, a benchmark or a fuzz target, removed with all it holds when it
// goes, and the reading of a file in it. Kept apart from the rest of testing/support, and header
// only, so that programs without gtest can use it.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace testsupport {

class TempDir {
 public:
  // A folder named prefix-XXXXXX in parent; an empty parent is the system's temporary folder. When
  // none can be made the program ends, since nothing that needs one could run.
  explicit TempDir(std::string_view prefix, std::string parent = {}) {
    if (parent.empty()) parent = SystemTemp();
    std::string tmpl = parent + "/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "testsupport: cannot make the folder %s: %s\n", tmpl.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = std::move(tmpl);
  }
  // ForSockets is a folder that leaves room for a Unix socket's name of 32 bytes, since the system
  // bounds a socket's path to 107: under /tmp when the system's temporary folder is too deep.
  static TempDir ForSockets(std::string_view prefix) {
    std::string parent = SystemTemp();
    if (parent.size() + prefix.size() + std::string_view("/-XXXXXX/").size() + 32 > 107) parent = "/tmp";
    return TempDir(prefix, std::move(parent));
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& Path() const { return path_; }
  // File is the path of name inside the folder.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  // The system's temporary folder: TMPDIR, else /tmp.
  static std::string SystemTemp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }

  std::string path_;
};

// FileText is the whole of a file's bytes; empty when it cannot be read.
inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace testsupport
