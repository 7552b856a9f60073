/*
 * Turns a slash-separated name into a path under a root and looks along that path for symlinks.
 * validateMirrorPath judges the text alone and safeLocalPath runs it before joining, so neither of
 * them touches the disk. rejectSymlinks asks the disk through os::Lstat and does not validate
 * names itself; its answer describes the disk only at the moment of the call.
 */
#include "mirror/paths.h"

#include "base/path.h"
#include "base/utf8.h"
#include "os/file.h"

namespace palvero::mirror {

namespace {

constexpr std::string_view kErrNotUTF8 = "path is not valid UTF-8";
constexpr std::string_view kErrNUL = "path must not contain a NUL byte";
constexpr std::string_view kErrNotRelative =
    "path must be a non-empty relative slash-separated path";
constexpr std::string_view kErrNotClean = "path must be a clean relative slash-separated path";
constexpr std::string_view kErrEmptyRoot = "mirror root is empty";
constexpr std::string_view kErrEscapes = "path escapes mirror root";
constexpr std::string_view kErrRootLink = "mirror root is a symlink";
constexpr std::string_view kErrLink = "symlink is not allowed at %q";

base::Error Fail(std::string_view text) {
  return base::Error(std::string(text));
}

}  // namespace

base::Result<> validateMirrorPath(std::string_view name) {
  if (!base::ValidUTF8(name)) return Fail(kErrNotUTF8);
  // The system's calls end a name at a NUL: "a\0b" would write "a", over another file.
  if (name.find('\0') != std::string_view::npos) return Fail(kErrNUL);
  if (name.empty() || name == "." || name.find_first_of("\\:") != std::string_view::npos) {
    return Fail(kErrNotRelative);
  }
  if (name.front() == '/' || name.back() == '/') return Fail(kErrNotClean);
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    // At the last element `end` is npos and the count runs past the text, which substr cuts to
    // what is left: "a/b" gives "a", then "b". For "a//b" the second element is empty and is
    // refused.
    const std::string_view element = name.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return Fail(kErrNotClean);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (base::CleanPath(name) != name) return Fail(kErrNotClean);
  return base::Ok();
}

base::Result<std::string> safeLocalPath(std::string_view root, std::string_view name) {
  if (root.empty() || root == ".") return Fail(kErrEmptyRoot);
  TRY(validateMirrorPath(name));
  const std::string clean_root = base::CleanPath(root);
  const std::string joined = base::JoinPath(clean_root, name);
  // A clean relative name cannot climb out; this holds the line should the rules above change.
  const bool inside =
      clean_root == "/" ? joined.starts_with("/") : joined.starts_with(clean_root + "/");
  if (!inside) return Fail(kErrEscapes);
  return joined;
}

base::Result<> rejectSymlinks(std::string_view root, std::string_view path) {
  const std::string clean_root = base::CleanPath(root);
  if (auto st = os::Lstat(clean_root); st && st->type == os::FileType::kSymlink) {
    return Fail(kErrRootLink);
  }
  const std::string clean = base::CleanPath(path);
  if (clean == clean_root) return base::Ok();
  // The added slash keeps a sibling out: with root "/m/a", the path "/m/ab" shares the prefix but
  // is not below it.
  if (clean_root != "/" && !clean.starts_with(clean_root + "/")) return Fail(kErrEscapes);
  const std::string_view below =
      std::string_view(clean).substr(clean_root == "/" ? 1 : clean_root.size() + 1);
  std::string at = clean_root;
  size_t start = 0;
  for (;;) {
    const size_t end = below.find('/', start);
    // Root "/m/a" and path "/m/a/notes/x.md" check "/m/a/notes", then "/m/a/notes/x.md". Every
    // parent needs its own look, because Lstat reports a link only in the last element and follows
    // those before it.
    at = base::JoinPath(at, below.substr(start, end - start));
    auto st = os::Lstat(at);
    if (!st) {
      // A missing element is accepted, so a path can be checked before it is created. After any
      // other error the element's type is unknown, so the check fails.
      if (!base::IsNotExist(st.error())) return st.error();
    } else if (st->type == os::FileType::kSymlink) {
      return base::Errorf(kErrLink, at);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base::Ok();
}

}  // namespace palvero::mirror
