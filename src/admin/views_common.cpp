/*
 * Turns stored values into the text, URLs and headers the admin pages need, and writes the two
 * short alert boxes. The functions keep no state, and bad input is passed through or replaced
 * rather than reported. EventURL builds on WorkspaceURL, and TreeKey must give the same keys that
 * the tree's entries carry.
 */
#include <string>

#include "admin/views.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/escape.h"

namespace palvero::admin {

std::string Clock(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  return base::FormatLayout(t->Local(), "2006-01-02 15:04:05");
}

std::string EventClock(base::Time t) {
  return base::FormatLayout(t.Local(), "15:04:05");
}

// Only the workspace is escaped. rest is appended as it is, so callers escape their own path parts
// and query values.
std::string WorkspaceURL(std::string_view workspace, std::string_view rest) {
  std::string url = "/admin/ws/" + http::PathEscape(workspace) + "/";
  url.append(rest);
  return url;
}

// The link's prefix picks the route. For workspace alpha, "message:m1" gives
// /admin/ws/alpha/message?id=m1, "view:tasks" gives /admin/ws/alpha/tasks, and any other link is
// taken as a document path.
std::string EventURL(std::string_view workspace, std::string_view link) {
  if (link.empty()) return {};
  if (link.starts_with("message:")) {
    return WorkspaceURL(workspace, "message?id=") + http::QueryEscape(link.substr(8));
  }
  if (link.starts_with("view:")) return WorkspaceURL(workspace, link.substr(5));
  return WorkspaceURL(workspace, "doc?path=") + http::QueryEscape(link);
}

std::string TreeKey(std::string_view path) {
  std::vector<std::string> parts = base::Split(path, "/");
  // "inbox/bob/m1.md" has three parts and gives "inbox:bob", so a message highlights its inbox.
  // Paths with another number of parts are their own key.
  if (parts.size() == 3) {
    if (parts[0] == "inbox") return "inbox:" + parts[1];
    if (parts[0] == "archive") return "archive";
  }
  return std::string(path);
}

std::string ContentDisposition(std::string_view file_name) {
  // The plain parameter: printable ASCII without the quote and the backslash, which some
  // browsers read wrongly even when escaped; every other character one "_".
  std::string fallback;
  bool plain = true;
  for (size_t i = 0; i < file_name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(file_name[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      fallback += static_cast<char>(c);
      continue;
    }
    plain = false;
    // "é" is the bytes C3 A9: C3 adds the "_" and A9 is skipped, so one character gives one
    // underscore.
    if ((c & 0xC0) == 0x80) continue;  // the rest of a UTF-8 sequence already replaced
    fallback += '_';
  }
  std::string out = "attachment; filename=\"" + fallback + "\"";
  if (plain) return out;
  // RFC 8187's attr-char stays; every other byte is percent-encoded.
  static constexpr std::string_view kAttrChar =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "; filename*=UTF-8''";
  // This pass works on bytes, not characters, so "é" becomes %C3%A9.
  for (unsigned char c : file_name) {
    if (kAttrChar.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void RenderAlert(html::Builder& b, std::string_view text) {
  b.Elem("div", {{"class", "alert alert-danger"}, {"role", "alert"}}, text);
}

void RenderNotice(html::Builder& b, std::string_view text) {
  b.Elem("div", {{"class", "alert alert-success"}, {"role", "status"}}, text);
}

}  // namespace palvero::admin
