#pragma once

// Command lines and the arguments Windows reads from them, shared by the
// portable tests of the splitter and the quoting and by the Windows test that
// holds the splitter against the system's own CommandLineToArgvW.

#include <string>
#include <vector>

namespace korvel {

struct CommandLineCase {
  std::string line;
  std::vector<std::string> arguments;
  // windowsCommandLine(arguments) gives `line` back exactly.
  bool quotedThisWay = false;
  // Wine's CommandLineToArgvW still follows the rule older C runtimes had
  // for "" inside quotes (the second quote also ends the quoted part), where
  // Windows' keeps the part open; the comparison under Wine skips these.
  bool wineDiffers = false;
};

inline const std::vector<CommandLineCase> windowsCommandLineCases = {
    // Lines the agent's own quoting writes.
    {"C:\\Korvel\\agent.exe", {"C:\\Korvel\\agent.exe"}, true},
    {"\"C:\\Program Files\\agent.exe\" x", {"C:\\Program Files\\agent.exe", "x"}, true},
    {"\"\"", {""}, true},
    {"\"C:\\a b\\\" x", {"C:\\a b\\", "x"}, true},  // the program name has no escapes
    {"p \"\"", {"p", ""}, true},
    {"p \"a b\"", {"p", "a b"}, true},
    {"p \"a\\\"b\"", {"p", "a\"b"}, true},
    {"p \"a\\\\\\\\\\\"b\"", {"p", "a\\\\\"b"}, true},
    {"p C:\\dir\\", {"p", "C:\\dir\\"}, true},
    {"p \"C:\\my dir\\\\\"", {"p", "C:\\my dir\\"}, true},
    {"p \"a\\b c\"", {"p", "a\\b c"}, true},
    {"p \"tab\there\"", {"p", "tab\there"}, true},
    {"p \"line\nbreak\"", {"p", "line\nbreak"}, true},
    {"p na\xc3\xafve", {"p", "na\xc3\xafve"}, true},
    {"p \"\\\"\" \\ \\\\ \"\\\\\\\"\"", {"p", "\"", "\\", "\\\\", "\\\""}, true},
    {"p -apply-update \"C:\\x y\\agent.exe\" -wait-pid 42",
     {"p", "-apply-update", "C:\\x y\\agent.exe", "-wait-pid", "42"},
     true},
    // Lines others write, with what CommandLineToArgvW makes of them.
    {"", {""}},
    {"p", {"p"}},
    {"  p  a   b  ", {"", "p", "a", "b"}},  // a leading blank ends an empty program name
    {"p\ta\t\tb", {"p", "a", "b"}},
    {"\"C:\\Program Files\\a.exe\"x y", {"C:\\Program Files\\a.exe", "x", "y"}},
    {"\"unterminated name", {"unterminated name"}},
    {"C:\\dir\\\"odd name\" a", {"C:\\dir\\\"odd", "name a"}},
    {"p \"abc\" d e", {"p", "abc", "d", "e"}},
    {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
    {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
    {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
    {"p \"a\"\"b\"", {"p", "a\"b"}},
    {"p a\"b\"\" c d", {"p", "ab\" c d"}, false, true},
    {"p \"\"\"\"", {"p", "\""}},
    {"p \"open to the end", {"p", "open to the end"}},
    {"p trailing\\\\", {"p", "trailing\\\\"}},
    {"p \"x\"y\"z\"", {"p", "xyz"}},
    {"p \"\" \"\"", {"p", "", ""}},
};

}  // namespace korvel
