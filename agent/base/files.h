#pragma once

// File-system services with the agent's conventions: folders it creates get
// mode 0700, data files 0600 and executables 0700, applied only when they are
// created (an existing file keeps its permissions when rewritten). Files are
// rewritten in place (created if missing, truncated, written, closed), or
// replaced whole by replaceFile where a torn write must never show or a
// planted link must not be followed. Removing
// a file that does not exist is success. Errors carry the operation and path
// in the system's wording ("open /x/agent.json: no such file or directory")
// and are of kind notFound when the file or a folder on the way is missing.
//
// Paths are UTF-8 text; on Windows they are converted to UTF-16 at the API.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// half-written file behind: the data goes to a fresh file beside it
// ("<path>.tmp-<process id>-<n>", created exclusively, never through a
// link), is flushed to disk and then renamed over `path` in one step, and
// the folder is flushed after the rename, so a crash or a full disk leaves
// the old content or the new, nothing in between. The new file gets the
// permissions of the plain file it replaces, or `mode` when there was none.
// A link at `path` is replaced itself and never followed: what it points to
// is neither written nor copied from. When the folder refuses a new file
// (access denied) but the file is there, it is rewritten in place instead,
// with a log line saying so. Errors name `path`; no temporary file is left
// behind.
Status replaceFile(const std::string& path, std::string_view data, unsigned mode = dataFileMode);

// The file `path` finally names: links are followed one after another (a
// relative one against its own folder), so that a caller that means to
// write through a link can replace its target in the target's own folder.
// The path itself when it is not a link; the missing target of a dangling
// link. Fails on a loop of links.
Result<std::string> followLinks(const std::string& path);

// Removes what a crash between the write and the rename of replaceFile
// left beside `path` ("<path>.tmp-<digits>-<digits>"). Meant for the start
// of the one process that replaces `path`, before it writes anything;
// nothing else is touched. A missing folder is success; the first removal
// error is returned after the others were tried.
Status removeLeftoverTempFiles(const std::string& path);

// Test seam for the steps of replaceFile. Before each step it is asked
// with the step's name and the path the step works on: "create" (the fresh
// file), "sync file" (its content to the disk), "rename" (over the target)
// and, on POSIX, "sync folder" (the rename to the disk; Windows writes the
// rename through). Zero lets the step go ahead; any other answer is a
// system error code (errno on POSIX, a Windows error code there) with which
// the step fails untaken. Not set outside tests; an empty function removes it.
using FileStepSeam = std::function<int(std::string_view step, const std::string& path)>;
void setFileStepSeam(FileStepSeam seam);
// The seam's answer for a step; zero when no seam is set.
int askFileStepSeam(std::string_view step, const std::string& path);

// Creates a folder and its missing parents with mode 0700; an existing
// folder is success. An empty path (the working directory) is success.
Status makeDirs(const std::string& path);

// Removes a file; a file that does not exist is success.
Status removeFile(const std::string& path);

// Renames `from` to `to`, replacing a file of that name.
Status renameFile(const std::string& from, const std::string& to);

// True when a file or folder exists at `path`.
bool pathExists(const std::string& path);

// The names of the entries of a folder other than "." and "..", in no
// particular order.
Result<std::vector<std::string>> listFolder(const std::string& path);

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
  // Renames this very file, through what holds it open, to `to` in the same
  // folder, replacing a file of that name: what was read or written through
  // it is what lands at `to`, whatever else happened to the names meanwhile.
  // Windows: SetFileInformationByHandle on the handle (which createNewFile
  // opens with DELETE access, sharing only reading, so nobody can move the
  // file meanwhile); `passing` tells a refusal that may pass (another
  // process holds the target open for a moment). POSIX: renameat within
  // the folder, refused when the name no longer leads to this file before
  // the rename, or to it after; the folder is then flushed.
  virtual Status renameTo(const std::string& to, bool& passing) = 0;
};

// Opens for writing only: created with `mode` when missing, truncated.
Result<std::unique_ptr<File>> createFile(const std::string& path, unsigned mode);

// Creates a fresh file for writing only, never an existing one: whatever is
// at `path` (a file, or a link, which is removed, not followed) is removed
// first, then the file is created exclusively with `mode`. On Windows others
// may read it, but neither write, delete nor rename it while it is open.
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
