#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

constexpr std::string_view kWorkspacesDir = "workspaces";

// An open folder, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One folder name of a walk: no separators, no "." or "..", no drive prefix.
bool validComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  return !drive;
}

base::Result<std::string> walkSafeDir(const std::string& root,
                                      std::span<const std::string_view> names, bool create) {
  if (names.empty()) return root;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Errorf("%w: %q is not a directory", base::Error(ErrUnsafePath), root);
    }
    return base::Error::FromErrno("open", root, errno);
  }
  std::string current = root;
  for (std::string_view name : names) {
    if (!validComponent(name)) {
      return base::Errorf("%w: invalid directory component", base::Error(ErrUnsafePath));
    }
    const std::string next = base::JoinPath(current, name);
    const std::string entry(name);
    struct stat st;
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !create) return base::Error::FromErrno("lstat", next, err);
      if (::mkdirat(dir.get(), entry.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Error::FromErrno("mkdir", next, errno);
      }
      if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Error::FromErrno("lstat", next, errno);
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Errorf("%w: %q is not a directory", base::Error(ErrUnsafePath), next);
    }
    // Continue from the folder itself, so a swap for a link after the look is refused too.
    Fd child(::openat(dir.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::Errorf("%w: %q is not a directory", base::Error(ErrUnsafePath), next);
      }
      return base::Error::FromErrno("open", next, errno);
    }
    dir = std::move(child);
    current = next;
  }
  return current;
}

// The names of a folder's entries with what lstat says of each.
base::Result<std::vector<std::pair<std::string, struct stat>>> readEntries(
    const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Error::FromErrno("open", path, errno);
  std::vector<std::pair<std::string, struct stat>> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return base::Error::FromErrno("readdirent", path, err);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      const int err = errno;
      ::closedir(d);
      return base::Error::FromErrno("lstat", base::JoinPath(path, name), err);
    }
    out.emplace_back(std::string(name), st);
  }
  return out;
}

// ---- YAML scalars of the front-matter writer ----

// Printable for a YAML scalar on one line; everything else needs a double-quoted escape.
bool yamlPrintable(char32_t r) {
  if (r == ' ') return true;
  if (r >= 0x21 && r <= 0x7E) return true;
  if (r == 0x2028 || r == 0x2029) return false;  // line and paragraph separators are breaks
  if (r >= 0xA0 && r <= 0xD7FF) return true;
  if (r >= 0xE000 && r <= 0xFFFD) return r != 0xFEFF;
  return r >= 0x10000 && r <= 0x10FFFF;
}

// Texts that a YAML reader resolves to something other than a string, in the core schema
// or the older one (yes/no/on/off, sexagesimal numbers, "<<", "=").
const RE2& nonStringScalar() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2(
        "~|null|Null|NULL"
        "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
        "|[-+]?[0-9][0-9_]*"
        "|[-+]?0x[0-9a-fA-F_]+|[-+]?0o[0-7_]+|[-+]?0b[01_]+"
        "|[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
        "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
        "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
        "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
        "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
        "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?"
        "|<<|=",
        opts);
  }();
  return *re;
}

// A plain scalar may hold the text: no indicator first, no ": " or " #", no blank at either
// end, no document marker.
bool plainAllowed(std::string_view v) {
  static constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
  const char c = v.front();
  if (kIndicators.find(c) != std::string_view::npos) return false;
  if ((c == '-' || c == '?' || c == ':') && (v.size() == 1 || v[1] == ' ')) return false;
  if (v.front() == ' ' || v.back() == ' ' || v.back() == ':') return false;
  if (v.starts_with("---") || v.starts_with("...")) return false;
  return v.find(": ") == std::string_view::npos && v.find(" #") == std::string_view::npos;
}

void appendDoubleQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (size_t pos = 0; pos < v.size();) {
    const base::DecodedRune d = base::DecodeRune(v, pos);
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += base::Sprintf("\\x%02X", static_cast<unsigned>(r));
        } else if (!yamlPrintable(r)) {
          out += r > 0xFFFF ? base::Sprintf("\\U%08X", static_cast<unsigned>(r))
                            : base::Sprintf("\\u%04X", static_cast<unsigned>(r));
        } else {
          out.append(v.substr(pos, d.size));
        }
    }
    pos += d.size;
  }
  out += '"';
}

void appendScalar(std::string& out, std::string_view v) {
  bool needs_escape = v.empty();
  for (size_t pos = 0; pos < v.size() && !needs_escape;) {
    const base::DecodedRune d = base::DecodeRune(v, pos);
    needs_escape = !yamlPrintable(d.rune);
    pos += d.size;
  }
  if (needs_escape || RE2::FullMatch(v, nonStringScalar())) {
    appendDoubleQuoted(out, v);
  } else if (!plainAllowed(v)) {
    out += '\'';
    out += base::ReplaceAll(v, "'", "''");
    out += '\'';
  } else {
    out.append(v);
  }
}

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

// ---- record rules ----

std::string sanitizeLine(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4 + 4));
  size_t runes = 0;
  bool blank = false;
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, pos);
    pos += d.size;
    char32_t r = d.rune;
    if (r == '\n' || r == '\r' || r == '\t') {
      r = ' ';
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      continue;
    }
    if (base::IsSpace(r)) {
      blank = !out.empty();
      continue;
    }
    if (blank) {
      // The blank itself counts; stop once the limit is reached, trailing blanks go anyway.
      if (runes >= limit) break;
      out += ' ';
      ++runes;
      blank = false;
    }
    if (runes >= limit) break;
    base::AppendRune(out, r);
    ++runes;
  }
  return std::string(base::TrimSpace(out));
}

std::string contentHash(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

base::Result<> validateRecordID(std::string_view id) {
  auto parsed = base::ParseUlid(id);
  if (!parsed || parsed->String() != id) {
    return base::Errorf("%w: invalid record ID", base::Error(ErrUnsafePath));
  }
  return base::Ok();
}

base::Result<> validateActor(std::string_view actor) {
  if (auto r = workspace::ValidateAgentSlug(actor); !r) {
    return base::Errorf("invalid trusted actor: %w", r.error());
  }
  return base::Ok();
}

std::string recordTime(base::Time t) {
  return base::FormatRFC3339Nano(t.UTC());
}

base::Result<std::string> marshalFrontmatter(std::span<const frontmatterField> record,
                                             std::string_view body) {
  std::string out = "---\n";
  std::set<std::string_view> seen;
  for (const frontmatterField& f : record) {
    if (!validKey(f.key)) return base::Errorf("invalid front matter key %q", f.key);
    if (!seen.insert(f.key).second) return base::Errorf("duplicate front matter key %q", f.key);
    if (f.omitEmpty && f.value.empty()) continue;
    if (!base::ValidUTF8(f.value)) {
      return base::Errorf("front matter value of %q is not valid UTF-8", f.key);
    }
    out.append(f.key);
    out += ": ";
    appendScalar(out, f.value);
    out += '\n';
  }
  out += "---\n";
  out.append(body);
  return out;
}

base::Result<std::string> marshalFrontmatter(std::initializer_list<frontmatterField> record,
                                             std::string_view body) {
  return marshalFrontmatter(std::span<const frontmatterField>(record.begin(), record.size()), body);
}

base::Result<std::string> marshalFrontmatter(const std::map<std::string, std::string>& record,
                                             std::string_view body) {
  std::vector<frontmatterField> fields;
  fields.reserve(record.size());
  for (const auto& [k, v] : record) fields.push_back({k, v, false});
  return marshalFrontmatter(std::span<const frontmatterField>(fields), body);
}

base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::span<const std::string_view> names) {
  return walkSafeDir(root, names, true);
}
base::Result<std::string> ensureSafeDir(const std::string& root,
                                        std::initializer_list<std::string_view> names) {
  return walkSafeDir(root, std::span<const std::string_view>(names.begin(), names.size()), true);
}
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::span<const std::string_view> names) {
  return walkSafeDir(root, names, false);
}
base::Result<std::string> existingSafeDir(const std::string& root,
                                          std::initializer_list<std::string_view> names) {
  return walkSafeDir(root, std::span<const std::string_view>(names.begin(), names.size()), false);
}

// ---- the store ----

base::Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir) {
  std::string dir = TRY(base::AbsPath(data_dir.empty() ? std::string_view("data") : data_dir));
  return std::unique_ptr<Store>(new Store(std::move(dir)));
}

Store::Store(std::string data_dir)
    : data_dir_(std::move(data_dir)),
      now_([] { return base::Time::Now().Local(); }),
      new_id_([this] { return id_gen_.New(now_()).String(); }) {
  file_meta_.maxFileSize = kMaxFileSize;
  file_meta_.quota = kWorkspaceQuota;
}

Store::~Store() {
  (void)Close();
  // End the parked waits first: their checks may still call the store.
  endWaits();
  checks_.Stop();
  timers_.Stop();
}

base::Result<std::vector<std::string>> Store::ListWorkspaces() {
  if (closed_.load()) return base::Error(errStoreClosed);
  const std::string dir = base::JoinPath(data_dir_, kWorkspacesDir);
  auto entries = readEntries(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return entries.error();
  }
  std::vector<std::string> names;
  for (const auto& [name, st] : *entries) {
    if (S_ISDIR(st.st_mode) && workspace::ValidateSlug(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> Store::workspaceRoot(std::string_view name) {
  if (closed_.load()) return base::Error(errStoreClosed);
  if (auto r = workspace::ValidateSlug(name); !r) {
    return base::Errorf("invalid workspace: %w", r.error());
  }
  const std::string workspaces = base::JoinPath(data_dir_, kWorkspacesDir);
  struct stat st;
  if (::lstat(workspaces.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error(ErrWorkspaceNotFound);
    return base::Error::FromErrno("lstat", workspaces, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: workspaces root must be a directory", base::Error(ErrUnsafePath));
  }
  const std::string root = base::JoinPath(workspaces, name);
  const std::string prefix = data_dir_ == "/" ? data_dir_ : data_dir_ + "/";
  if (!root.starts_with(prefix) || root.size() <= prefix.size()) {
    return base::Errorf("%w: workspace escapes data directory", base::Error(ErrUnsafePath));
  }
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error(ErrWorkspaceNotFound);
    return base::Error::FromErrno("lstat", root, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: workspace root must be a directory", base::Error(ErrUnsafePath));
  }
  return root;
}

base::Result<std::vector<std::string>> Store::listNames(std::string_view workspace,
                                                        std::string_view folder) {
  std::lock_guard lock(mu_);
  const std::string root = TRY(workspaceRoot(workspace));
  auto dir = existingSafeDir(root, {folder});
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<std::string>{};
    return dir.error();
  }
  auto entries = TRY(readEntries(*dir));
  std::vector<std::string> names;
  for (const auto& [name, st] : entries) {
    if (S_ISREG(st.st_mode) && name.ends_with(".md")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace palvero::store
