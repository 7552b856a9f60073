/*
 * Looks up the embedded files by name and serves them over HTTP, with revalidation by entity tag.
 * ServeAsset settles a request in order: unknown name, wrong method, tag already held by the
 * browser, and only then the content. The tags live in one map, filled by the first request that
 * needs a tag and shared by later ones.
 */
#include "admin/assets.h"

#include <map>
#include <string>

#include "base/crypto.h"
#include "base/strings.h"

namespace palvero::admin {
namespace {

// The entity tag of each file, computed once: the files never change while we run.
const std::map<std::string_view, std::string>& Tags() {
  static const std::map<std::string_view, std::string> tags = [] {
    std::map<std::string_view, std::string> out;
    for (const EmbeddedAsset& a : EmbeddedAssets()) {
      // The quotes are part of the tag, so it compares directly with a piece of If-None-Match. Of
      // the 64 hex digits the first 32 are kept.
      out[a.name] = "\"" + base::Sha256Hex(a.bytes).substr(0, 32) + "\"";
    }
    return out;
  }();
  return tags;
}

// Whether an If-None-Match list names the tag (or is "*").
bool TagMatches(std::string_view header, std::string_view tag) {
  for (const std::string& piece : base::Split(header, ",")) {
    std::string_view t = base::TrimASCII(piece);
    // A weak tag matches too: the digest with W/ before it counts as the digest itself.
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == "*" || t == tag) return true;
  }
  return false;
}

}  // namespace

const EmbeddedAsset* FindAsset(std::string_view name) {
  for (const EmbeddedAsset& a : EmbeddedAssets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string_view AssetContentType(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
  };
  // The comparison heeds case: "a.js" finds its type, "a.JS" falls through to the default.
  for (const Type& t : kTypes) {
    if (name.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

void ServeAsset(const httpd::ExchangePtr& ex, std::string_view name) {
  const EmbeddedAsset* asset = FindAsset(name);
  const std::string& method = ex->request().method;
  // The name is checked before the method, so a POST to an unknown file gets 404, not 405.
  if (asset == nullptr) {
    httpd::Reply(ex, 404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  if (method != "GET" && method != "HEAD") {
    ex->header().Set("Allow", "GET, HEAD");
    httpd::Reply(ex, 405, "text/plain; charset=utf-8", "405 method not allowed\n");
    return;
  }
  const std::string& tag = Tags().at(asset->name);
  ex->header().Set("ETag", tag);
  // Checked again on every use, so a new build's files are seen at once.
  ex->header().Set("Cache-Control", "no-cache");
  if (std::string inm = ex->request().header.Get("If-None-Match");
      !inm.empty() && TagMatches(inm, tag)) {
    ex->WriteHeader(304);
    ex->Finish();
    return;
  }
  ex->header().Set("Content-Type", AssetContentType(name));
  if (method == "HEAD") {
    // HEAD writes no body, so the length is set by hand.
    ex->header().Set("Content-Length", std::to_string(asset->bytes.size()));
    ex->WriteHeader(200);
    ex->Finish();
    return;
  }
  httpd::Reply(ex, 200, {}, asset->bytes);
}

}  // namespace palvero::admin
