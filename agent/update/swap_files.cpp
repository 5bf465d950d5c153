#include "update/swap_files.h"

#include "base/text.h"
#include "update/sha256.h"
#include "update/swap_rename.h"

namespace korvel {

namespace {

// The size of the one buffer a copy streams through.
constexpr size_t copyBufferSize = size_t{64} * 1024;

}  // namespace

Result<std::unique_ptr<File>> RealSwapFiles::openForCopy(const std::string& path) { return openFileDenyWrite(path); }

Result<std::unique_ptr<File>> RealSwapFiles::createNew(const std::string& path, unsigned mode) {
  return createNewFile(path, mode);
}

Status RealSwapFiles::rename(const std::string& from, const std::string& to) { return swapRename(from, to); }

Status RealSwapFiles::renameOpen(File& file, const std::string& to) { return swapRenameOpen(file, to); }

Status RealSwapFiles::remove(const std::string& path) { return removeFile(path); }

Result<std::unique_ptr<File>> copyToFreshFile(SwapFiles& files, const std::string& from, const std::string& to,
                                              std::string_view digest) {
  auto source = files.openForCopy(from);
  if (!source) return fail(source.error());
  auto copy = files.createNew(to, executableMode);
  if (!copy) return fail(copy.error());
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  std::unique_ptr<char[]> buffer(new char[copyBufferSize]);
  for (;;) {
    auto got = (*source)->read(buffer.get(), copyBufferSize);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    std::string_view chunk(buffer.get(), *got);
    if (auto stored = (*copy)->write(chunk); !stored) return fail(stored.error());
    if (!digest.empty()) {
      if (auto hashed = hash->update(chunk); !hashed) return fail(hashed.error());
    }
  }
  if (!digest.empty()) {
    auto actual = hash->hexDigest();
    if (!actual) return fail(actual.error());
    if (!equalFoldAscii(*actual, digest)) return fail("update checksum does not match");
  }
  if (auto synced = (*copy)->sync(); !synced) return fail(synced.error());
  return std::move(*copy);
}

Result<std::string> fileDigest(SwapFiles& files, const std::string& path) {
  auto source = files.openForCopy(path);
  if (!source) return fail(source.error());
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  std::unique_ptr<char[]> buffer(new char[copyBufferSize]);
  for (;;) {
    auto got = (*source)->read(buffer.get(), copyBufferSize);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto hashed = hash->update(std::string_view(buffer.get(), *got)); !hashed) return fail(hashed.error());
  }
  return hash->hexDigest();
}

Result<bool> holdsDigest(SwapFiles& files, const std::string& path, std::string_view digest) {
  auto actual = fileDigest(files, path);
  if (!actual) return fail(actual.error());
  return equalFoldAscii(*actual, digest);
}

}  // namespace korvel
