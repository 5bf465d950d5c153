#pragma once

// The PNG form of a QR symbol: a 1-bit greyscale image with 8 × 8 pixels per
// module and a white quiet zone of 4 modules on every side, so an image is
// 8 × (size + 8) pixels square (232 for version 1, 264 for version 2).
//
// The file holds exactly the signature, IHDR, one tEXt chunk with the
// keyword "Software", one IDAT chunk with the zlib stream of the whole image
// and IEND. Every scanline has filter type 0, and with 8 pixels per module
// each byte after a scanline's filter byte covers exactly one module: 0x00
// for dark, 0xFF for light. The bytes depend only on the symbol.

#include <string>

#include "base/error.h"
#include "pairing/qr.h"

namespace korvel {

inline constexpr int pngPixelsPerModule = 8;
inline constexpr int pngQuietZoneModules = 4;

// The name the tEXt chunk gives as the image's software.
inline constexpr char pngSoftwareName[] = "korvel-agent";

// The bytes of the PNG file showing `code`. Fails only when zlib cannot
// compress the image.
Result<std::string> renderQrPng(const QrCode& code);

}  // namespace korvel
