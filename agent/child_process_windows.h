#pragma once

// Windows details of child_process.h, exposed for tests.

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One argument written so that CommandLineToArgvW (and the C runtime) reads
// it back unchanged: as it is when it holds no blank, tab, line break or
// quote and is not empty; otherwise in quotes, with the backslashes before a
// quote and before the closing quote doubled and the quote escaped.
std::string quoteWindowsArgument(std::string_view argument);

// The command line for CreateProcessW: the program path in quotes (the first
// token knows no escapes, and a path cannot hold a quote), then each
// argument quoted as above, separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace korvel
