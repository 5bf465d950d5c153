#include "base/command_line.h"

#include <string_view>

namespace korvel {

namespace {

void appendQuotedArgument(std::string& out, std::string_view argument) {
  bool needsQuotes = argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needsQuotes) {
    out.append(argument);
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape
      // the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string windowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i == 0) {
      // The program name ends at the next blank, or at the next quote when
      // it starts with one; backslashes are plain characters in it. A file
      // name cannot hold a double quote, so quoting is all it needs.
      if (argument.empty() || argument.find_first_of(" \t") != std::string::npos) {
        line += '"';
        line += argument;
        line += '"';
      } else {
        line += argument;
      }
      continue;
    }
    line += ' ';
    appendQuotedArgument(line, argument);
  }
  return line;
}

}  // namespace korvel
