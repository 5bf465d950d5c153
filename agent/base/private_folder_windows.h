#pragma once

// The decisions behind securePrivateFolder (private_folder.h), exposed so
// tests can check them where Wine cannot produce the case (another owner,
// a junction made by another account), and its seams, which let a test act
// in exactly the moment another user would.

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace korvel {

// True when `owner` may own the agent's private folder and files: SYSTEM,
// the Administrators group, or `self` (the agent's own account).
bool trustedOwner(PSID owner, PSID self);

// What securePrivateFolder does with an object it found: keep it (and set
// the private DACL on it), or put it out of the way (move it aside).
enum class FoundObject { keep, replace };

// The folder itself, from its attributes and whether its owner is trusted.
FoundObject folderVerdict(DWORD attributes, bool ownerTrusted);

// A file inside it, from its attributes, its number of names (hard links)
// and whether its owner is trusted.
FoundObject fileVerdict(DWORD attributes, DWORD links, bool ownerTrusted);

// The hold on the state folder: FILE_LIST_DIRECTORY, a right that takes
// part in sharing (a handle with only READ_CONTROL or attribute rights is
// left out of the sharing check both ways), with its owner and attributes
// readable, and no DELETE of its own; shared for reading and writing,
// since creating and renaming files in the folder opens it for writing,
// but not for deleting. While it is open nobody can open the folder for
// DELETE, which renaming or removing it takes (CreateFileW: without
// FILE_SHARE_DELETE, later opens that ask for delete access fail), and it
// cannot be had while someone else holds the folder open for DELETE: its
// path keeps naming the folder that was checked. Wine does not enforce
// sharing on folders.
inline constexpr DWORD folderHoldAccess = FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
inline constexpr DWORD folderHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// How often the folder is moved aside, or made, in one securing before it
// gives up: each time but the first, someone made the name again at once.
inline constexpr int maxFolderReplacements = 5;

// How many aside names are tried for one move before it gives up: a name
// is taken only when someone guessed 64 random bits.
inline constexpr int maxAsideNames = 8;

// The random part of an aside name: 16 hex digits from the system's
// generator (BCryptGenRandom), so nobody can make the names beforehand.
// Empty when the generator fails.
std::string asideSuffix();

// Test seam: when set, gives the aside suffixes in place of the generator.
using AsideSuffixSeam = std::function<std::string()>;
void setAsideSuffixSeam(AsideSuffixSeam seam);

// Test seam: when set, told of each step with the folder's path: "moving
// aside" just before the folder (or whatever is at its name) is moved away,
// and "moved aside" right after, before the new one is made. An empty
// function removes it.
using FolderStepSeam = std::function<void(std::string_view step, const std::wstring& folder)>;
void setFolderStepSeam(FolderStepSeam seam);

}  // namespace korvel
