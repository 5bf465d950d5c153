#include "pairing/pairing.h"

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "pairing/png.h"
#include "pairing/qr.h"

namespace korvel {

namespace {

constexpr std::string_view pairingCodeFileName = "pairing-code.txt";
constexpr std::string_view pairingImageFileName = "pairing-qr.png";
constexpr std::string_view pairingURIPrefix = "korvel://pair?code=";

}  // namespace

std::string pairingCodePath(std::string_view statePath) { return joinPath(dirName(statePath), pairingCodeFileName); }

std::string pairingQRCodePath(std::string_view statePath) { return joinPath(dirName(statePath), pairingImageFileName); }

std::string pairingPayload(std::string_view code) {
  std::string payload(pairingURIPrefix);
  payload.append(code);
  return payload;
}

Status publishPairingCode(const std::string& path, std::string_view code) {
  if (isBlank(code)) return removeFile(path);
  // The file is shown by cat or an editor in an operator's terminal: a code
  // that would reach it with escape sequences, line breaks or reordering
  // controls is not written; the error shows it escaped. The previous code's
  // file goes, so the text never shows a code the image no longer agrees
  // with.
  if (escapeControls(code) != code) {
    (void)removeFile(path);
    return fail("pairing code " + quote(code) + " holds control characters; " + path + " not written");
  }
  if (auto made = makeDirs(dirName(path)); !made) return made;
  std::string content(code);
  content += '\n';
  // A fresh file renamed into place: a link planted at the name is
  // replaced, never followed.
  return replaceFile(path, content, dataFileMode);
}

Status publishPairingArtifacts(std::string_view statePath, std::string_view code) {
  const std::string codePath = pairingCodePath(statePath);
  const std::string imagePath = pairingQRCodePath(statePath);

  if (isBlank(code)) {
    if (auto removed = publishPairingCode(codePath, ""); !removed) return removed;
    return removeFile(imagePath);
  }

  if (auto made = makeDirs(dirName(statePath)); !made) {
    return wrapped("create agent state directory: ", made.error());
  }
  auto symbol = encodeQr(pairingPayload(code), QrEcc::medium);
  if (!symbol) return wrapped("encode pairing QR code: ", symbol.error());
  auto image = renderQrPng(*symbol);
  if (!image) return fail(image.error());
  if (auto written = replaceFile(imagePath, *image, dataFileMode); !written) return written;
  return publishPairingCode(codePath, code);
}

}  // namespace korvel
