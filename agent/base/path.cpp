#include "base/path.h"

#include <vector>

namespace korvel {

namespace {

bool isSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

char separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

// Length of a leading volume: "C:" or "\\server\share" on Windows.
size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSeparator(p[0], style) && isSeparator(p[1], style) && !isSeparator(p[2], style) &&
      p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSeparator(p[n], style)) ++n;  // server
    if (n < p.size()) {
      ++n;
      size_t shareStart = n;
      while (n < p.size() && !isSeparator(p[n], style)) ++n;  // share
      if (n > shareStart) return n;
    }
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = separator(style);
  size_t vol = volumeLength(path, style);
  std::string volume(path.substr(0, vol));
  for (char& c : volume) {
    if (isSeparator(c, style)) c = sep;
  }
  std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    if (vol > 1 && style == PathStyle::windows && path[1] != ':') return volume;  // UNC share
    return volume + ".";
  }
  bool rooted = isSeparator(rest[0], style);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i], style)) ++i;
    size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i], style)) ++i;
    std::string_view element = rest.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

std::string dirName(std::string_view path, PathStyle style) {
  size_t vol = volumeLength(path, style);
  size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1], style)) --i;
  std::string dir = cleanPath(path.substr(vol, i - vol), style);
  if (dir == "." && vol > 2) return std::string(path.substr(0, vol));  // UNC share
  return std::string(path.substr(0, vol)) + dir;
}

std::string joinPath(std::string_view dir, std::string_view name, PathStyle style) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name, style);
  if (name.empty()) return cleanPath(dir, style);
  std::string joined(dir);
  joined += separator(style);
  joined.append(name);
  return cleanPath(joined, style);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c, PathStyle style) {
  return joinPath(joinPath(a, b, style), c, style);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) return path.starts_with('/');
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (!path.empty() && separator(path[0])) return true;
  return path.size() >= 3 && path[1] == ':' && separator(path[2]);
}

}  // namespace korvel
