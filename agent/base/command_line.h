#pragma once

// Windows command lines: one string that the started program splits back
// into its arguments, the way CommandLineToArgvW and the C runtime do.

#include <string>
#include <vector>

namespace korvel {

// The Windows command line that CommandLineToArgvW (and the C runtime)
// splits back into exactly `arguments`. The first element is the program
// name, which those parsers read without backslash escapes; it is put in
// quotes when it is empty or holds a blank or a tab. Every later element is
// quoted and escaped when it needs it: empty, or holding a blank, a tab, a
// line break or a double quote.
std::string windowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace korvel
