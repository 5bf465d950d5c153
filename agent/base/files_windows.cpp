#include "base/files.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/acl_windows.h"
#include "base/log.h"
#include "base/path.h"
#include "base/unicode_windows.h"

namespace korvel {

namespace {

class WindowsFile final : public File {
 public:
  WindowsFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(handle_, data.data(), chunk, &written, nullptr)) {
        return fail(windowsError("write", path_, GetLastError()));
      }
      data.remove_prefix(written);
    }
    return {};
  }

  Result<size_t> read(char* buffer, size_t size) override {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, chunk, &got, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
      return fail(windowsError("read", path_, err));
    }
    return static_cast<size_t>(got);
  }

  Status sync() override {
    if (!FlushFileBuffers(handle_)) return fail(windowsError("flush", path_, GetLastError()));
    return {};
  }

  Status renameTo(const std::string& to, bool& passing) override {
    passing = false;
    auto wide = toUtf16(to);
    if (!wide) return fail(Error("rename " + path_ + " " + to + ": " + wide.error().message()));
    // The name goes behind the structure, which FileNameLength sizes.
    const size_t nameBytes = wide->size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, wide->c_str(), nameBytes + sizeof(wchar_t));
    if (!SetFileInformationByHandle(handle_, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
      const DWORD error = GetLastError();
      passing = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
      return fail(windowsError("rename", path_ + " " + to, error));
    }
    path_ = to;
    return {};
  }

  Status close() override {
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return fail(windowsError("close", path_, GetLastError()));
    return {};
  }

 private:
  HANDLE handle_;
  std::string path_;
};

// The agent's files and folders are private to SYSTEM, Administrators and
// the account running it (see acl_windows.h); executables it stages keep
// the ACL of their folder. Nothing (the default ACL) when the descriptor
// cannot be built, rather than no file at all.
std::unique_ptr<PrivateSecurity> securityFor(unsigned mode) {
  if (mode == executableMode) return nullptr;
  auto security = PrivateSecurity::create();
  return security ? std::move(*security) : nullptr;
}

Result<HANDLE> openHandle(const std::string& path, DWORD access, DWORD disposition,
                          SECURITY_ATTRIBUTES* security = nullptr) {
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("open " + path + ": " + wide.error().message()));
  // Sharing like the POSIX build: others may read, write and rename the
  // file while it is open.
  // The security attributes apply only when the file is created; an
  // existing file keeps its ACL.
  HANDLE h = CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  return h;
}

}  // namespace

Result<std::unique_ptr<File>> createFile(const std::string& path, unsigned mode) {
  auto security = securityFor(mode);
  auto h = openHandle(path, GENERIC_WRITE, CREATE_ALWAYS, security ? security->attributes() : nullptr);
  if (!h) return fail(h.error());
  return std::make_unique<WindowsFile>(*h, path);
}

Result<std::unique_ptr<File>> createNewFile(const std::string& path, unsigned /*mode*/) {
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("open " + path + ": " + wide.error().message()));
  // DeleteFileW removes a link itself, not its target; CREATE_NEW then
  // refuses anything that appeared in between. Others may read the file,
  // but nobody may write, delete or rename it while it is open; DELETE
  // access lets this handle rename it into place (File::renameTo).
  if (auto removed = removeFile(path); !removed) return fail(removed.error());
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  return std::make_unique<WindowsFile>(h, path);
}

Result<std::unique_ptr<File>> openFile(const std::string& path) {
  auto h = openHandle(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return fail(h.error());
  return std::make_unique<WindowsFile>(*h, path);
}

Result<std::unique_ptr<File>> openFileDenyWrite(const std::string& path) {
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("open " + path + ": " + wide.error().message()));
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  return std::make_unique<WindowsFile>(h, path);
}

namespace {

// Gives the file open as `target` the access rules of the file at `source`:
// its own entries, and whether it takes those of the folder. A file
// rewritten in place keeps them; one renamed over it must too.
DWORD copyAccessRules(const std::wstring& source, HANDLE target) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  DWORD error = GetNamedSecurityInfoW(source.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  error = SetSecurityInfo(target, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return error;
}

}  // namespace

namespace {

// A call that the test seam may fail in its place: false with the seam's
// code as the last error, or the call's own result.
template <class Call>
bool step(std::string_view name, const std::string& path, Call call) {
  if (int err = askFileStepSeam(name, path); err != 0) {
    SetLastError(static_cast<DWORD>(err));
    return false;
  }
  return call();
}

// For a folder that lets the agent write its file but not create files
// beside it: the existing file rewritten in place (never through a link),
// keeping its access rules, and flushed.
Status rewriteInPlace(const std::string& path, const std::wstring& wide, std::string_view data) {
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, TRUNCATE_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  WindowsFile file(h, path);
  if (auto written = file.write(data); !written) return written;
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("open " + path + ": " + wide.error().message()));
  // A link (a reparse point) is replaced as it stands: the access rules of
  // what it points to are not copied to the new file.
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  const bool replacing = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                         !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  // What the rename below would fail on with a bare "access is denied",
  // said as what it is: someone put it there, and it must go.
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      return fail(Error("replace " + path + ": a folder of that name is in the way", ErrorKind::blocked));
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      return fail(Error("replace " + path + ": a read-only file of that name is in the way", ErrorKind::blocked));
    }
  }
  auto security = securityFor(mode);
  // A fresh name in the same folder, so the move stays on one volume.
  static std::atomic<unsigned> counter{0};
  std::wstring temp;
  std::string tempText;
  HANDLE h = INVALID_HANDLE_VALUE;
  while (h == INVALID_HANDLE_VALUE) {
    const unsigned n = counter++;
    temp = *wide + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
    tempText = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n);
    // A file new to the folder gets the agent's private access rules; one
    // that replaces another takes over that one's rules below.
    step("create", tempText, [&] {
      h = CreateFileW(temp.c_str(), GENERIC_WRITE | WRITE_DAC, 0,
                      !replacing && security ? security->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS) continue;
    if (err == ERROR_ACCESS_DENIED && replacing) {
      logLine("Cannot create a file beside " + path + " (" + windowsErrorText(err) + "); rewriting it in place");
      return rewriteInPlace(path, *wide, data);
    }
    return fail(windowsError("open", path, err));
  }
  WindowsFile file(h, path);
  auto abandon = [&](Error error) -> Status {
    (void)file.close();
    DeleteFileW(temp.c_str());
    return fail(std::move(error));
  };
  if (replacing) {
    if (DWORD error = copyAccessRules(*wide, h); error != ERROR_SUCCESS) {
      return abandon(windowsError("set permissions of", path, error));
    }
  }
  if (auto written = file.write(data); !written) return abandon(std::move(written.error()));
  if (!step("sync file", tempText, [&] { return FlushFileBuffers(h) != 0; })) {
    return abandon(windowsError("flush", path, GetLastError()));
  }
  if (auto closed = file.close(); !closed) return abandon(std::move(closed.error()));
  // A file someone has open (a reader, a virus scanner, a backup) cannot be
  // replaced for that moment: the move is tried again for up to a second.
  // The move is written through, so no flush of the folder follows it.
  for (int attempt = 0;; ++attempt) {
    if (step("rename", path, [&] {
          return MoveFileExW(temp.c_str(), wide->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        })) {
      return {};
    }
    DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 50) {
      return abandon(windowsError("rename", path, error));
    }
    Sleep(20);
  }
}

Result<std::string> followLinks(const std::string& path) {
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("open " + path + ": " + wide.error().message()));
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  // The system follows the whole chain when it opens the path; the handle
  // knows where it ended.
  HANDLE h = CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
  if (n >= resolved.size()) {
    resolved.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
  }
  DWORD err = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= resolved.size()) return fail(windowsError("open", path, n == 0 ? err : ERROR_BUFFER_OVERFLOW));
  resolved.resize(n);
  // "\\?\C:\x" and "\\?\UNC\server\share\x" in the notation the
  // rest of the agent writes.
  if (resolved.starts_with(L"\\\\?\\UNC\\")) {
    resolved = L"\\\\" + resolved.substr(8);
  } else if (resolved.starts_with(L"\\\\?\\")) {
    resolved = resolved.substr(4);
  }
  return toUtf8(resolved);
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  auto wide = toUtf16(joinPath(path.empty() ? std::string(".") : path, "*"));
  if (!wide) return fail(Error("open " + path + ": " + wide.error().message()));
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(wide->c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return fail(windowsError("open", path, err));
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(toUtf8(name));
  } while (FindNextFileW(h, &found));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return fail(windowsError("read", path, err));
  return names;
}

Result<std::unique_ptr<File>> openForAppend(const std::string& path, unsigned mode) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  auto security = securityFor(mode);
  auto h = openHandle(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, security ? security->attributes() : nullptr);
  if (!h) return fail(h.error());
  return std::make_unique<WindowsFile>(*h, path);
}

Result<int64_t> fileSize(const std::string& path) {
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("stat " + path + ": " + wide.error().message()));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return fail(windowsError("stat", path, GetLastError()));
  }
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::optional<std::string> folderAccessWarning(const std::string& path) {
  auto wide = toUtf16(path.empty() ? std::string(".") : path);
  if (!wide) return std::nullopt;
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  bool open = grantsReadToOthers(dacl);
  LocalFree(descriptor);
  if (!open) return std::nullopt;
  return "Warning: the state folder " + path +
         " lets other users read it (Users, Authenticated Users or Everyone); restrict its ACL to SYSTEM, "
         "Administrators and the agent's account";
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("mkdir " + path + ": " + wide.error().message()));
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(windowsError("mkdir", path, ERROR_DIRECTORY));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != ".") {
    auto made = makeDirs(parent);
    if (!made) return made;
  }
  // Like mkdir -p, a folder already there is success; the service's own
  // state folder, where that would accept another user's folder, is made
  // by securePrivateFolder instead.
  if (DWORD err = createPrivateDirectory(*wide); err != ERROR_SUCCESS) {
    if (err == ERROR_ALREADY_EXISTS) {
      attributes = GetFileAttributesW(wide->c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return fail(windowsError("mkdir", path, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  auto wide = toUtf16(path);
  if (!wide) return fail(Error("remove " + path + ": " + wide.error().message()));
  if (DeleteFileW(wide->c_str())) return {};
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  return fail(windowsError("remove", path, err));
}

Status renameFile(const std::string& from, const std::string& to) {
  auto wideFrom = toUtf16(from);
  auto wideTo = toUtf16(to);
  if (!wideFrom || !wideTo) return fail(Error("rename " + from + " " + to + ": invalid argument"));
  if (MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return fail(windowsError("rename", from + " " + to, GetLastError()));
}

Status renameDurably(const std::string& from, const std::string& to) {
  auto wideFrom = toUtf16(from);
  auto wideTo = toUtf16(to);
  if (!wideFrom || !wideTo) return fail(Error("rename " + from + " " + to + ": invalid argument"));
  if (MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return fail(windowsError("rename", from + " " + to, GetLastError()));
}

bool pathExists(const std::string& path) {
  auto wide = toUtf16(path);
  return wide && GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace korvel
