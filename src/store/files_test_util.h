#pragma once

// For tests of the shared files: the store fixture with a clock of its own, files placed by
// hand and uploads in one call.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/time.h"
#include "files/records.h"
#include "os/file.h"
#include "store/shared_files.h"
#include "store/store_test_util.h"

namespace palvero::store {

// A FileError's status and message, or 0 and the text for any other error.
struct Refusal {
  int status = 0;
  std::string message;
};
inline Refusal RefusalOf(const base::Error& err) {
  if (const auto* f = base::As<FileError>(err)) return {f->Status, f->Message};
  return {0, err.message()};
}

inline std::string Hash(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

class FilesFixture : public StoreFixture {
 protected:
  // 2026-03-01T09:30:00Z
  static constexpr int64_t kStart = 1772357400;

  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    StoreTestAccess::SetClock(*store_, [this] { return base::Time::FromUnix(now_.load()); });
  }

  base::Time Now() const { return base::Time::FromUnix(now_.load()); }
  void Advance(base::Duration d) {
    now_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }

  // A file below the workspace's files folder, placed by hand.
  void Place(std::string_view rel, std::string_view content) const {
    Write("files/" + std::string(rel), content);
  }
  std::string FilesPath(std::string_view rel) const {
    return Root() + "/files/" + std::string(rel);
  }
  bool Exists(const std::string& path) const { return os::Lstat(path).has_value(); }

  static files::Path Name(std::string_view text) {
    auto p = files::ParsePath(text, false);
    EXPECT_TRUE(p) << text;
    return p ? *p : files::Path{};
  }

  // Starts, fills in one chunk and completes an upload.
  base::Result<files::Info> Upload(std::string_view agent, files::UploadStart start,
                                   std::string_view content) {
    start.Size = static_cast<int64_t>(content.size());
    if (start.SHA256.empty()) start.SHA256 = Hash(content);
    files::UploadState state = TRY(store_->uploads().StartUpload(kWorkspace, agent, start));
    if (!content.empty()) {
      TRY(store_->uploads().WriteUploadChunk(kWorkspace, agent, state.UploadID, 0, content));
    }
    return store_->uploads().CompleteUpload(kWorkspace, agent, state.UploadID);
  }
  base::Result<files::Info> Upload(std::string_view agent, std::string_view path,
                                   std::string_view content) {
    files::UploadStart start;
    start.Path = std::string(path);
    return Upload(agent, std::move(start), content);
  }

  std::atomic<int64_t> now_{kStart};
};

}  // namespace palvero::store
