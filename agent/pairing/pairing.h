#pragma once

// The pairing files: while the agent waits to be paired it shows the current
// pairing code beside its state file, as a text file ("pairing-code.txt":
// the code and one LF) for typing and as a QR image ("pairing-qr.png" of
// "korvel://pair?code=" + code) for scanning. A blank code (empty, or only
// Unicode white space) means there is no code and removes both files; a
// code that is not blank is used exactly as given, white space included.
//
// The run decides when to publish; nothing is cached between calls and
// nothing here logs.

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// The two files lie in the folder of the state file, whatever the state
// file is called; for a state path without a folder they are the bare names
// (in the working directory).
std::string pairingCodePath(std::string_view statePath);
std::string pairingQRCodePath(std::string_view statePath);

// The text the QR image encodes: a plain concatenation, with no escaping.
std::string pairingPayload(std::string_view code);

// Writes the code and one LF to `path` (creating its folder with 0700 and
// the file with 0600), or removes the file when the code is blank. The
// file is replaced whole (written beside it and renamed over it), so a link
// at `path` is replaced, never followed. A code holding control characters
// (anything the log would show escaped) is not written: the error shows it
// escaped. Errors of the file system are returned unchanged.
Status publishPairingCode(const std::string& path, std::string_view code);

// Brings both pairing files beside `statePath` into line with `code`.
// Publishing creates the state folder, replaces the image and then the
// text file, and stops at the first failure with the later steps undone. Removing
// stops when the text file cannot be removed, leaving the image in place.
Status publishPairingArtifacts(std::string_view statePath, std::string_view code);

}  // namespace korvel
