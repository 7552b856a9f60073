#include "server/client_routes.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/path.h"
#include "os/file.h"
#include "os/open_beneath.h"
#include "release/release.h"
#include "server/routes.h"
#include "store/client_builds.h"
#include "store/store.h"

namespace palvero::server {
namespace {

constexpr std::string_view kErrNoBuild = "no client build for this platform";
constexpr std::string_view kClientsPrefix = "/api/v1/clients/";
constexpr std::string_view kBinary = "binary";
constexpr std::string_view kGet = "GET";
constexpr std::string_view kOctetStream = "application/octet-stream";

void NoBuild(const httpd::ExchangePtr& ex) {
  writeJSON(ex, 404, errorResponse(kErrNoBuild));
}

}  // namespace

std::string clientBuildsAnnouncement(store::Store& store) {
  std::shared_ptr<const store::ClientBuildMap> builds = store.ClientBuilds();
  if (builds->empty()) return "";
  std::map<std::string, std::string> times;
  for (const auto& [platform, manifest] : *builds) times.emplace(platform, manifest.BuildTime);
  return release::FormatAnnouncement(times);
}

void announceClientBuilds(store::Store& store, const httpd::ExchangePtr& ex) {
  const std::string value = clientBuildsAnnouncement(store);
  if (!value.empty()) ex->header().Set(kClientBuildsHeader, value);
}

void serveClient(const Router& r, const httpd::ExchangePtr& ex) {
  const httpd::Request& req = ex->request();
  if (req.method != kGet) return methodNotAllowed(ex, {kGet});
  std::string_view rest = req.path;
  rest.remove_prefix(std::min(rest.size(), kClientsPrefix.size()));
  const size_t slash = rest.find('/');
  const std::string platform(rest.substr(0, slash));
  const std::string_view remainder =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::shared_ptr<const store::ClientBuildMap> builds = r.store().ClientBuilds();
  auto it = builds->find(platform);
  if (it == builds->end()) return NoBuild(ex);
  if (remainder.empty()) return writeJSON(ex, 200, release::ManifestJSON(it->second));
  if (remainder != kBinary) return NoBuild(ex);

  const std::string path = base::JoinPath(r.store().dataDir(), store::kClientsDir, platform,
                                          release::ClientFileName(platform));
  // The operator may publish the file as a link; a FIFO in its place cannot hold the request.
  auto fd = os::OpenRegular(path, true);
  if (!fd) return NoBuild(ex);
  auto info = os::Fstat(fd->get(), path);
  if (!info) return NoBuild(ex);
  httpd::FileInfo file;
  file.size = static_cast<uint64_t>(info->size);
  file.content_type = std::string(kOctetStream);
  httpd::ServeContent(ex, fd->Release(), file);
}

}  // namespace palvero::server
