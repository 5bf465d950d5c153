#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace korvel {

namespace {

Error osError(std::string_view operation, std::string_view path, int err) {
  std::string message(operation);
  message += ' ';
  message.append(path);
  message += ": ";
  message += errnoText(err);
  bool missing = err == ENOENT || err == ENOTDIR;
  return Error(std::move(message), missing ? ErrorKind::notFound : ErrorKind::other);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<size_t> read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(osError("read", path_, errno));
    }
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return fail(osError("fsync", path_, errno));
    return {};
  }

  Status renameTo(const std::string& to, bool& passing) override;

  Status close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(osError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// Within the folder through one descriptor of it, so both names are looked
// up in the same folder; the file behind the name is compared with the one
// this descriptor holds before and after, so a file slipped in under the
// name is never taken for it.
Status PosixFile::renameTo(const std::string& to, bool& passing) {
  passing = false;
  const std::string folder = dirName(path_);
  if (dirName(to) != folder) return fail(Error("rename " + path_ + " " + to + ": not in the same folder"));
  auto lastName = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  const std::string fromName = lastName(path_);
  const std::string toName = lastName(to);
  if (fromName.empty() || toName.empty()) return fail(Error("rename " + path_ + " " + to + ": not a file name"));
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(osError("open", folder, errno));
  struct stat own{};
  auto sameFile = [&](const std::string& name) {
    struct stat named{};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == own.st_dev &&
           named.st_ino == own.st_ino;
  };
  Status outcome;
  if (::fstat(fd_, &own) != 0) {
    outcome = fail(osError("stat", path_, errno));
  } else if (!sameFile(fromName)) {
    outcome = fail(Error("rename " + path_ + " " + to + ": the name no longer leads to the file that is open"));
  } else if (::renameat(dir, fromName.c_str(), dir, toName.c_str()) != 0) {
    outcome = fail(Error("rename " + path_ + " " + to + ": " + errnoText(errno)));
  } else if (!sameFile(toName)) {
    outcome = fail(Error("rename " + path_ + " " + to + ": another file took the name during the rename"));
  } else if (::fsync(dir) != 0) {
    outcome = fail(osError("fsync", folder, errno));
  } else {
    path_ = to;
  }
  ::close(dir);
  return outcome;
}

Result<std::unique_ptr<File>> createFile(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(osError("open", path, errno));
  return std::make_unique<PosixFile>(fd, path);
}

Result<std::unique_ptr<File>> createNewFile(const std::string& path, unsigned mode) {
  // unlink removes a link itself, never what it points to; O_EXCL with
  // O_NOFOLLOW then refuses anything that appeared there in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(osError("open", path, errno));
  // The mode as asked, whatever the umask took away.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    ::close(fd);
    return fail(osError("chmod", path, err));
  }
  return std::make_unique<PosixFile>(fd, path);
}

Result<std::unique_ptr<File>> openFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  return std::make_unique<PosixFile>(fd, path);
}

Result<std::unique_ptr<File>> openFileDenyWrite(const std::string& path) { return openFile(path); }

namespace {

// A system call that the test seam may fail in its place: -1 with errno
// set to the seam's code, or the call's own result.
template <class Call>
int step(std::string_view name, const std::string& path, Call call) {
  if (int err = askFileStepSeam(name, path); err != 0) {
    errno = err;
    return -1;
  }
  return call();
}

// For a folder that lets the agent write its file but not create files
// beside it: the file rewritten in place, as far as that can be done
// safely (an existing plain file, never through a link), and flushed.
Status rewriteInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  PosixFile file(fd, path);
  if (auto written = file.write(data); !written) return written;
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  // lstat: a link is replaced as it stands; the mode and owner of what it
  // points to are not copied to the new file.
  struct stat existing{};
  const bool replacing = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // A fresh name in the same folder, so the rename stays on one file system.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  while (fd < 0) {
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = step("create", temp, [&] {
      return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    replacing ? 0600 : static_cast<mode_t>(mode));
    });
    if (fd >= 0 || errno == EEXIST) continue;
    const int err = errno;
    if ((err == EACCES || err == EPERM) && replacing) {
      logLine("Cannot create a file beside " + path + " (" + errnoText(err) + "); rewriting it in place");
      return rewriteInPlace(path, data);
    }
    return fail(osError("open", path, err));
  }
  PosixFile file(fd, path);
  auto abandon = [&](Error error) -> Status {
    (void)file.close();
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (replacing) {
    // The permissions, owner and group the replaced file had (the owner
    // only where we may set it).
    if (::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(osError("chmod", path, errno));
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
    }
  }
  if (auto written = file.write(data); !written) return abandon(std::move(written.error()));
  if (step("sync file", temp, [&] { return ::fsync(fd); }) != 0) return abandon(osError("sync", path, errno));
  if (auto closed = file.close(); !closed) return abandon(std::move(closed.error()));
  if (step("rename", path, [&] { return ::rename(temp.c_str(), path.c_str()); }) != 0) {
    return abandon(osError("rename", path, errno));
  }
  // The rename itself reaches the disk with the folder; where the file
  // system cannot sync folders the rename stands all the same.
  std::string folder = dirName(path);
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)step("sync folder", folder, [&] { return ::fsync(dir); });
    ::close(dir);
  }
  return {};
}

Result<std::string> followLinks(const std::string& path) {
  std::string current = path;
  // As many links in a row as the kernel follows itself.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return fail(osError("readlink", current, errno));
    if (static_cast<size_t>(n) >= target.size()) return fail(osError("readlink", current, ENAMETOOLONG));
    target.resize(static_cast<size_t>(n));
    current = target.starts_with('/') ? target : joinPath(dirName(current), target);
  }
  return fail(osError("readlink", path, ELOOP));
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  if (dir == nullptr) return fail(osError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(osError("read", path, err));
  return names;
}

Result<std::unique_ptr<File>> openForAppend(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(osError("open", path, errno));
  return std::make_unique<PosixFile>(fd, path);
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(osError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

// Folders and files the agent creates are 0700/0600 already; an existing
// folder's mode is the operator's choice.
std::optional<std::string> folderAccessWarning(const std::string& /*path*/) { return std::nullopt; }

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    auto made = makeDirs(parent);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), dirMode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(osError("remove", path, errno));
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  return fail(Error("rename " + from + " " + to + ": " + errnoText(err),
                    err == ENOENT ? ErrorKind::notFound : ErrorKind::other));
}

namespace {

Status syncFolder(const std::string& path) {
  std::string folder = dirName(path);
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", folder, errno));
  int result = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (result != 0) return fail(osError("fsync", folder, err));
  return {};
}

}  // namespace

Status renameDurably(const std::string& from, const std::string& to) {
  if (auto renamed = renameFile(from, to); !renamed) return renamed;
  if (auto synced = syncFolder(to); !synced) return synced;
  if (dirName(from) != dirName(to)) return syncFolder(from);
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace korvel
