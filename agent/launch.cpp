#include "launch.h"

namespace korvel {

namespace {

// The name part of a NAME=value entry. Windows keeps per-drive folders in
// entries such as "=C:=C:\dir", whose name begins with '='; the name runs to
// the first '=' after the first character.
std::string_view entryName(std::string_view entry) {
  size_t equals = entry.find('=', 1);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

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

std::vector<std::string> withEnvironmentEntry(std::vector<std::string> environment, std::string_view name,
                                              std::string_view value) {
  std::erase_if(environment, [name](const std::string& entry) { return sameEnvironmentName(entryName(entry), name); });
  std::string entry(name);
  entry += '=';
  entry.append(value);
  environment.push_back(std::move(entry));
  return environment;
}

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
