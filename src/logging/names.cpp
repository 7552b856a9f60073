#include "logging/names.h"

#include <unordered_map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "os/dir.h"

namespace palvero::logging {

namespace {

constexpr std::string_view kUnknownConversation = "unknown";

struct FoldRow {
  std::string_view letters;
  std::string_view characters;
};
// Latin letters with diacritics, either case, and the plain letters they fold to.
constexpr FoldRow kFoldRows[] = {
    {"a", "àáâãäåāăąÀÁÂÃÄÅĀĂĄ"},
    {"ae", "æÆ"},
    {"c", "çćčÇĆČ"},
    {"d", "ďđĎĐðÐ"},
    {"e", "èéêëēęěÈÉÊËĒĘĚ"},
    {"g", "ğĞ"},
    {"i", "ìíîïīıÌÍÎÏĪİ"},
    {"l", "łŁľĽ"},
    {"n", "ñńňÑŃŇ"},
    {"o", "òóôõöøōőÒÓÔÕÖØŌŐ"},
    {"oe", "œŒ"},
    {"r", "řŘ"},
    {"s", "śšşŚŠŞ"},
    {"ss", "ß"},
    {"t", "ťţŤŢ"},
    {"th", "þÞ"},
    {"u", "ùúûüūůűÙÚÛÜŪŮŰ"},
    {"y", "ýÿÝŸ"},
    {"z", "źżžŹŻŽ"},
};

const std::unordered_map<char32_t, std::string_view>& AsciiFold() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<char32_t, std::string_view>();
    for (const FoldRow& row : kFoldRows) {
      for (size_t i = 0; i < row.characters.size();) {
        base::DecodedRune d = base::DecodeRune(row.characters, i);
        t->emplace(d.rune, row.letters);
        i += d.size;
      }
    }
    return t;
  }();
  return *table;
}

std::string_view TrimEnds(std::string_view s) {
  return base::Trim(s, "_-.");
}

bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string SanitizeName(std::string_view text) {
  std::string out;
  bool last_underscore = false;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text, i);
    i += d.size;
    bool invalid_byte = d.rune == base::kRuneError && d.size == 1;
    if (invalid_byte) continue;
    if (d.rune >= 0x80) {
      // Only letters beyond ASCII fold, so a plain name never builds the table (a hook names
      // its log file on every run).
      const auto& fold = AsciiFold();
      if (auto it = fold.find(d.rune); it != fold.end()) {
        out += it->second;
        last_underscore = false;
      }
      continue;
    }
    char c = static_cast<char>(d.rune);
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += c;
      last_underscore = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      last_underscore = false;
    } else if (!last_underscore) {
      out += '_';
      last_underscore = true;
    }
  }
  std::string_view trimmed = TrimEnds(out);
  if (trimmed.size() > maxNamePart) trimmed = TrimEnds(trimmed.substr(0, maxNamePart));
  return std::string(trimmed);
}

std::string shortHash(std::string_view text) {
  base::Sha256Digest digest = base::Sha256(text);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
}

std::string namePart(std::string_view text) {
  std::string part = SanitizeName(text);
  return part.empty() ? "h" + shortHash(text) : part;
}

std::string AgentLogName(std::string_view workspace, std::string_view agent) {
  return namePart(workspace) + "." + namePart(agent) + ".log";
}

std::string ShortConversationID(std::string_view conversation_id) {
  if (conversation_id.empty()) return std::string(kUnknownConversation);
  bool plain = conversation_id.size() >= 8;
  for (char c : conversation_id) plain = plain && (IsASCIIAlnum(c) || c == '-');
  if (plain && conversation_id.substr(0, 8).find('-') == std::string_view::npos) {
    std::string out(conversation_id.substr(0, 8));
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return shortHash(conversation_id);
}

base::Result<ClearResult> ClearDirExcept(const std::string& dir, const KeepFunc& keep) {
  auto entries = os::ListDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return ClearResult{};
    return entries.error();
  }
  ClearResult result;
  for (const os::DirEntry& entry : *entries) {
    if (entry.type == os::FileType::kDir) continue;
    if (keep && keep(entry.name)) continue;
    std::string path = dir + "/" + entry.name;
    if (os::Remove(path)) {
      ++result.removed;
    } else {
      result.failed.push_back(path);
    }
  }
  return result;
}

int PruneDir(const std::string& dir, std::chrono::nanoseconds max_age) {
  const auto cutoff = std::chrono::system_clock::now() - max_age;
  auto result = ClearDirExcept(dir, [&](const std::string& name) {
    auto info = os::Lstat(dir + "/" + name);
    if (!info) return true;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(info->mtime_ns)));
    return mtime > cutoff;
  });
  return result ? result->removed : 0;
}

}  // namespace palvero::logging
