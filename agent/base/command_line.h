#pragma once

// Windows command lines: one string that the started program splits back
// into its arguments, the way CommandLineToArgvW and the C runtime do.

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The Windows command line that CommandLineToArgvW (and the C runtime)
// splits back into exactly `arguments`. The first element is the program
// name, which those parsers read without backslash escapes; it is put in
// quotes when it is empty or holds a blank or a tab. Every later element is
// quoted and escaped when it needs it: empty, or holding a blank, a tab, a
// line break or a double quote.
std::string windowsCommandLine(const std::vector<std::string>& arguments);

// The arguments a Windows program reads from `line`, program name first,
// split by CommandLineToArgvW's rules, so the agent needs no shell32 (which
// loads user32 and with it ends the delivery of logoff and shutdown events
// to a console process):
// - the program name runs to the next blank or tab, or, when it starts with
//   a double quote, to the next double quote; backslashes in it are plain;
// - later arguments are separated by blanks and tabs outside double quotes;
//   2n backslashes before a double quote give n backslashes and the quote
//   opens or closes a quoted part, 2n+1 give n backslashes and a literal
//   quote, and backslashes before anything else stay as they are; inside a
//   quoted part, two double quotes give one literal quote.
// An empty line gives an empty program name alone (CommandLineToArgvW gives
// the executable's path there; a started process never has an empty line).
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

}  // namespace korvel
