#include "base/private_folder.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/acl_windows.h"
#include "base/files.h"
#include "base/path.h"
#include "base/private_folder_windows.h"
#include "base/unicode_windows.h"

namespace korvel {

bool trustedOwner(PSID owner, PSID self) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  return self != nullptr && IsValidSid(self) && EqualSid(owner, self);
}

FoundObject folderVerdict(DWORD attributes, bool ownerTrusted) {
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return FoundObject::replace;
  }
  return ownerTrusted ? FoundObject::keep : FoundObject::replace;
}

FoundObject fileVerdict(DWORD attributes, DWORD links, bool ownerTrusted) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || links > 1) return FoundObject::replace;
  return ownerTrusted ? FoundObject::keep : FoundObject::replace;
}

namespace {

// A handle on the object at a path with the rights to read its owner and
// replace its DACL: with `itself`, on the object itself, never on what a
// link there points to.
class ObjectHandle {
 public:
  explicit ObjectHandle(const std::wstring& path, bool itself = true)
      : h_(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                       nullptr)),
        error_(h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
  ~ObjectHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  HANDLE get() const { return h_; }
  DWORD error() const { return error_; }

 private:
  HANDLE h_;
  DWORD error_;
};

// What an object is: its attributes, number of names and whether its owner
// is trusted. Nothing when it cannot be read (then it is not trusted).
struct Found {
  DWORD attributes = 0;
  DWORD links = 1;
  DWORD volume = 0;  // with the index: which object it is
  uint64_t index = 0;
  bool ownerTrusted = false;
  std::wstring owner;  // as a string SID, for the log
};

std::optional<Found> inspect(HANDLE h, PSID self) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  Found found;
  found.attributes = info.dwFileAttributes;
  found.links = info.nNumberOfLinks;
  found.volume = info.dwVolumeSerialNumber;
  found.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor) ==
      ERROR_SUCCESS) {
    found.ownerTrusted = trustedOwner(owner, self);
    wchar_t* text = nullptr;
    if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
      found.owner = text;
      LocalFree(text);
    }
    LocalFree(descriptor);
  }
  return found;
}

// This process's user SID, in a buffer of its own.
std::vector<unsigned char> selfSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::vector<unsigned char> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.resize(GetLengthSid(user));
    CopySid(static_cast<DWORD>(sid.size()), sid.data(), user);
  }
  CloseHandle(token);
  return sid;
}

std::string utcStamp() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond);
  return text;
}

// Sets `dacl`, protected, on the object `found` describes, reached again by
// `path` through an ordinary handle: Wine opens a handle on the object
// itself as a bare path, on which nothing can be set. The object must be
// the one inspected (same volume and index), or nothing is set.
DWORD setPrivateDacl(const std::wstring& path, const Found& found, PACL dacl) {
  ObjectHandle h(path, false);
  if (h.get() == INVALID_HANDLE_VALUE) return h.error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return GetLastError();
  if (info.dwVolumeSerialNumber != found.volume ||
      ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) != found.index) {
    return ERROR_CANT_ACCESS_FILE;  // replaced in between: not the object that was checked
  }
  return SetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, dacl, nullptr);
}

std::string describe(const Found* found) {
  if (found == nullptr) return "unreadable";
  if (found->attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  if (!(found->attributes & FILE_ATTRIBUTE_DIRECTORY) && found->links > 1) return "a file with another name";
  return "owned by " + (found->owner.empty() ? std::string("an unknown account") : toUtf8(found->owner));
}

}  // namespace

Result<std::vector<std::string>> securePrivateFolder(const std::string& folder) {
  std::vector<std::string> lines;
  auto wide = toUtf16(folder);
  if (!wide) return fail(Error("secure " + folder + ": " + wide.error().message()));
  auto security = PrivateSecurity::create();
  if (!security) return fail(security.error());
  PACL dacl = (*security)->dacl();
  // A null DACL would let everyone in.
  if (dacl == nullptr) return fail(Error("secure " + folder + ": no private DACL"));
  std::vector<unsigned char> self = selfSid();
  PSID selfPtr = self.empty() ? nullptr : self.data();

  if (GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::optional<Found> found;
    {
      ObjectHandle h(*wide);
      if (h.get() != INVALID_HANDLE_VALUE) found = inspect(h.get(), selfPtr);
    }
    if (found && folderVerdict(found->attributes, found->ownerTrusted) == FoundObject::keep) {
      if (DWORD error = setPrivateDacl(*wide, *found, dacl); error != ERROR_SUCCESS) {
        return fail(windowsError("set permissions of", folder, error));
      }
    }
    if (!found || folderVerdict(found->attributes, found->ownerTrusted) == FoundObject::replace) {
      const std::string aside = folder + ".untrusted-" + utcStamp();
      auto wideAside = toUtf16(aside);
      // The move renames a junction itself, never the folder it points to.
      if (!wideAside || !MoveFileExW(wide->c_str(), wideAside->c_str(), 0)) {
        return fail(windowsError("move aside", folder, GetLastError()));
      }
      lines.push_back("The state folder " + folder + " was not the agent's own (" +
                      describe(found ? &*found : nullptr) + "); moved it aside to " + aside + " and made a new one");
    }
  }
  // A new folder is made with the private DACL.
  if (auto made = makeDirs(folder); !made) return fail(made.error());

  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW((*wide + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return lines;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;  // the agent keeps files only
    const std::wstring path = *wide + L"\\" + entry.cFileName;
    const std::string name = joinPath(folder, toUtf8(entry.cFileName), PathStyle::windows);
    std::optional<Found> found;
    {
      ObjectHandle h(path);
      if (h.get() == INVALID_HANDLE_VALUE) {
        // Open without sharing: the agent's own lock file held by a
        // running agent, whose DACL was set when it was made.
        if (h.error() == ERROR_SHARING_VIOLATION) continue;
      } else {
        found = inspect(h.get(), selfPtr);
      }
    }
    if (found && fileVerdict(found->attributes, found->links, found->ownerTrusted) == FoundObject::keep) {
      if (DWORD error = setPrivateDacl(path, *found, dacl); error != ERROR_SUCCESS) {
        FindClose(search);
        return fail(windowsError("set permissions of", name, error));
      }
      continue;
    }
    if (!DeleteFileW(path.c_str())) {
      DWORD error = GetLastError();
      FindClose(search);
      return fail(windowsError("remove", name, error));
    }
    lines.push_back("Removed " + name + " from the state folder (" + describe(found ? &*found : nullptr) +
                    "): the agent keeps no file there it does not own");
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return lines;
}

}  // namespace korvel
