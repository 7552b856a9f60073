#pragma once

// For tests of the client builds folder, in the store and through its route: manifests placed
// by hand below the data directory.

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "release/release.h"

namespace palvero::store {

// A manifest for the platform, with a placeholder hash, size and signature.
inline release::Manifest ManifestOf(std::string platform, std::string build_time) {
  release::Manifest m;
  m.Platform = std::move(platform);
  m.BuildTime = std::move(build_time);
  m.SHA256 = std::string(64, 'a');
  m.Size = 10;
  m.Signature = "c2ln";
  return m;
}

// `Fixture` is a store fixture: its data directory `data_` is "data" in its folder `dir_`.
template <class Fixture>
class ClientBuildsFixture : public Fixture {
 protected:
  std::string Clients() const { return this->data_ + "/clients"; }
  void PlaceBuild(std::string_view folder, const release::Manifest& m) {
    this->dir_.Write("data/clients/" + std::string(folder) + "/manifest.json",
                     base::json::Write(release::ManifestJSON(m)));
  }
};

}  // namespace palvero::store
