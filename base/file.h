#pragma once
// Files that hold state: read whole, and replaced whole so that a crash at any moment leaves either
// the old content or the new one, never a part.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// SysError reads as Go's errors of system calls do: "open /x/state.json: permission denied".
Error SysError(std::string_view op, std::string_view path, int err);
// SysErrorText is the text of an errno value, lower case first.
std::string SysErrorText(int err);

// OpenRegular opens a file for reading without waiting on it, following links, and refuses what
// is not a regular file (a FIFO would hang the open, a device may never end): the descriptor, for
// the caller to close, or -1 when the file does not exist.
Result<int> OpenRegular(const std::string& path);

// TooLarge is the cause of ReadFile's error when the file holds more than the caller's limit.
const Error& TooLarge();

// ReadFile gives a regular file's content, at most `limit` bytes of it (more is an error whose
// cause is TooLarge), or nothing when the file does not exist. A file that a person names, for
// whom a pipe is as good as a file, is read with `anyKind`: opened as it is and read to its end.
Result<std::optional<std::string>> ReadFile(const std::string& path, std::size_t limit, bool anyKind = false);

// SyncFolder makes the creation, removal or renaming of a file in the folder durable.
Error SyncFolder(const std::string& dir);

// MakeDirs makes a folder with its missing parents, each with the given permissions.
Error MakeDirs(const std::string& dir, mode_t mode);

struct WriteOptions {
  mode_t mode = 0600;
  // The temporary file in the same folder; empty: the path with ".tmp" appended.
  std::string temp;
  // Runs before each step that touches the disk: "write" (the temporary file), "rename" (once the
  // temporary file is complete and synced) and "sync" (the folder, after the rename). An error it
  // gives fails that step as a failing disk would; for tests.
  std::function<Error(std::string_view step)> step;
};

// NotSynced is the cause of WriteFile's error when only the folder's sync failed: the new content
// is in place and readable, but a crash before the disk catches up may bring the old one back.
const Error& NotSynced();

// WriteFile replaces a file: it removes a leftover temporary file, writes the content to a new one,
// syncs it, renames it over the file and syncs the folder. Before the rename, a failure leaves the
// file as it was and removes the temporary file.
Error WriteFile(const std::string& path, std::string_view content, const WriteOptions& options = {});

}  // namespace base
