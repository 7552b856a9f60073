/*
 * Cleans, joins and splits paths as text, without looking at the file system. CleanPath does the
 * main work in one pass from left to right; joining glues the elements together and cleans the
 * result, and DirName cleans what is left of the last separator. BaseName only trims and cuts, so
 * it can return "..".
 */
#include "base/path.h"

namespace palvero::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Length of the prefix of out that ".." may not remove: the root, or the leading ".."
  // elements of a relative path.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    // For "a/../.." the first ".." removes "a"; the second finds nothing to remove, so it is kept
    // and dotdot moves to 2 to protect it. In a rooted path it is dropped, as nothing lies above
    // the root.
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Drop the last element and the separator before it.
        size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    // The root already ends in "/", so only a longer result needs a separator.
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string JoinElements(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Returned before cleaning, which would make it ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  return JoinElements({a, b});
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinElements({a, b, c});
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return JoinElements({a, b, c, d});
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not an empty string, which would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool IsAbsPath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

}  // namespace palvero::base
