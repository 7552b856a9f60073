#pragma once

// The signed client builds as the server offers them: the announcement on snapshot and
// events replies, and the download route (serveClient, declared with the other routes).

#include <string_view>

#include "httpd/httpd.h"

namespace palvero::store {
class Store;
}  // namespace palvero::store

namespace palvero::server {

inline constexpr std::string_view kClientBuildsHeader = "X-Palvero-Client-Builds";

// Sets "X-Palvero-Client-Builds" to every platform's build time, when there is a build.
void announceClientBuilds(store::Store& store, const httpd::ExchangePtr& ex);
// That header's value now, empty when there is no build: for a batch of replies that all
// carry it.
std::string clientBuildsAnnouncement(store::Store& store);

}  // namespace palvero::server
