#pragma once

// File-system services with the agent's conventions: folders it creates get
// mode 0700, data files 0600 and executables 0700, applied only when they are
// created (an existing file keeps its permissions when rewritten). Files are
// rewritten in place (created if missing, truncated, written, closed), or
// replaced whole by replaceFile where a torn write must never show. Removing
// a file that does not exist is success. Errors carry the operation and path
// in the system's wording ("open /x/agent.json: no such file or directory")
// and are of kind notFound when the file or a folder on the way is missing.
//
// Paths are UTF-8 text; on Windows they are converted to UTF-16 at the API.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

inline constexpr unsigned dirMode = 0700;
inline constexpr unsigned dataFileMode = 0600;
inline constexpr unsigned executableMode = 0700;

// Reads a whole file.
Result<std::string> readFile(const std::string& path);

// Writes `data` to `path` in place: creates it with `mode` when missing,
// truncates it when present. A write error wins over a close error.
Status writeFile(const std::string& path, std::string_view data, unsigned mode = dataFileMode);

// Replaces the file at `path` with one holding `data`, never leaving a
// half-written file behind: the data goes to a fresh file beside it, is
// flushed to disk and then renamed over `path` in one step, so a crash or a
// full disk leaves the old content or the new, nothing in between. The new
// file gets the permissions of the one it replaces, or `mode` when there
// was none. Errors name `path`; no temporary file is left behind.
Status replaceFile(const std::string& path, std::string_view data, unsigned mode = dataFileMode);

// Creates a folder and its missing parents with mode 0700; an existing
// folder is success. An empty path (the working directory) is success.
Status makeDirs(const std::string& path);

// Removes a file; a file that does not exist is success.
Status removeFile(const std::string& path);

// Renames `from` to `to`, replacing a file of that name.
Status renameFile(const std::string& from, const std::string& to);

// True when a file or folder exists at `path`.
bool pathExists(const std::string& path);

// A file open for streaming writes or reads. Closed by its destructor when
// not closed explicitly (errors of that implicit close are dropped).
class File {
 public:
  virtual ~File() = default;
  // Writes all of `data`.
  virtual Status write(std::string_view data) = 0;
  // Reads up to `size` bytes; 0 at the end of the file.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  virtual Status close() = 0;
  // Forces what was written down to the disk.
  virtual Status sync() = 0;
};

// Opens for writing only: created with `mode` when missing, truncated.
Result<std::unique_ptr<File>> createFile(const std::string& path, unsigned mode);

// Creates a fresh file for writing only, never an existing one: whatever is
// at `path` (a file, or a link, which is removed, not followed) is removed
// first, then the file is created exclusively with `mode`. On Windows others
// may read it but not write it while it is open.
Result<std::unique_ptr<File>> createNewFile(const std::string& path, unsigned mode);

// Renames `from` to `to`, replacing a file of that name, and makes the
// rename itself durable (the folder is flushed on POSIX; write-through on
// Windows).
Status renameDurably(const std::string& from, const std::string& to);

// Opens an existing file for reading only.
// openFileDenyWrite does the same, and on Windows keeps everyone, this
// process included, from writing the file while it is open (POSIX has no
// such lock; there the folder's permissions must do).
Result<std::unique_ptr<File>> openFileDenyWrite(const std::string& path);
Result<std::unique_ptr<File>> openFile(const std::string& path);

// Opens for appending: created with `mode` when missing, otherwise kept;
// every write lands at the end of the file, even when another process
// appends too.
Result<std::unique_ptr<File>> openForAppend(const std::string& path, unsigned mode);

// The length of a file in bytes.
Result<int64_t> fileSize(const std::string& path);

// A warning line when the existing folder `path` lets other local users
// read it (on Windows: an ACL entry granting read to Users, Authenticated
// Users or Everyone); nothing when it does not, when it is missing, or where
// the agent's own file modes already keep others out (POSIX).
std::optional<std::string> folderAccessWarning(const std::string& path);

}  // namespace korvel
