#pragma once

// Mirrors for the tests: files promoted as the current snapshot of a workspace below a client
// home, the way a refresh leaves them, and the state read back through the pointer, as the
// hooks read it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "mirror/mirror.h"
#include "snapshot/snapshot.h"
#include "testing/temp_dir.h"
#include "workspace/names.h"

namespace palvero::hookengine {

inline constexpr std::string_view kTestServer = "http://127.0.0.1:7070";

// The current snapshot of `workspace`, holding these files. An empty state when promoting
// failed (the test has then failed).
inline mirror::State MirrorOf(const testing::TempDir& home, std::string_view workspace,
                              std::vector<snapshot::File> files) {
  snapshot::Package package{std::string(workspace), "", std::move(files)};
  std::sort(package.Files.begin(), package.Files.end(),
            [](const snapshot::File& a, const snapshot::File& b) { return a.Path < b.Path; });
  package.SnapshotID = snapshot::ComputeID(package.Files);
  auto key = workspace::ServerKey(kTestServer);
  if (!key) {
    ADD_FAILURE() << key.error().message();
    return {};
  }
  const std::string root = home / ("mirrors/" + *key + "/" + std::string(workspace));
  if (auto promoted = mirror::promote(root, package); !promoted) {
    ADD_FAILURE() << promoted.error().message();
    return {};
  }
  auto state = mirror::New(home.path(), std::nullopt).Pointer(kTestServer, workspace);
  if (!state) {
    ADD_FAILURE() << state.error().message();
    return {};
  }
  return *state;
}

}  // namespace palvero::hookengine
