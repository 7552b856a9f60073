#pragma once

// The static files of the admin pages, compiled into the program, served below
// "/admin/static/" (and the icon as "/favicon.ico").

#include <span>
#include <string_view>

#include "httpd/httpd.h"

namespace palvero::admin {

struct EmbeddedAsset {
  std::string_view name;   // "htmx.min.js"
  std::string_view bytes;  // the file's content
};

// Every embedded file (generated at build time).
std::span<const EmbeddedAsset> EmbeddedAssets();

// The file of that name, or nullptr.
const EmbeddedAsset* FindAsset(std::string_view name);
// The content type served for a file name, from its extension.
std::string_view AssetContentType(std::string_view name);
// Answers a GET or HEAD for the file: 200 with its bytes, or 304 when the browser holds this
// very version (If-None-Match), with a strong entity tag of its digest; 404 when there is no
// such file, 405 for other methods.
void ServeAsset(const httpd::ExchangePtr& ex, std::string_view name);

}  // namespace palvero::admin
