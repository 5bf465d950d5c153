#include "base/command_line.h"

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

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  std::string program;
  if (!line.empty() && line[0] == '"') {
    size_t close = line.find('"', 1);
    program = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !isBlank(line[i])) ++i;
    program = line.substr(0, i);
  }
  arguments.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string argument;
    bool quoted = false;
    size_t backslashes = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        backslashes = 0;
        continue;
      }
      argument.append(backslashes, '\\');
      backslashes = 0;
      if (isBlank(c) && !quoted) break;
      argument += c;
    }
    argument.append(backslashes, '\\');
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace korvel
