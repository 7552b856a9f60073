#pragma once

// For tests of the store: a data directory in a temporary folder with one workspace, and
// access to the store's clock and intervals.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "store/record_rules.h"
#include "store/store.h"
#include "store/store_test_access.h"
#include "testing/temp_dir.h"

namespace palvero::store {

// A data directory with "workspaces/ws", and the store on it.
class StoreFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kWorkspace = "ws";

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    data_ = dir_.path() + "/data";
    ASSERT_TRUE(os::Mkdir(data_, 0755));
    ASSERT_TRUE(os::Mkdir(data_ + "/workspaces", 0755));
    ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/ws", 0755));
    auto s = NewStore(data_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  std::string Root() const { return data_ + "/workspaces/ws"; }
  void Write(std::string_view rel, std::string_view content) const {
    dir_.Write("data/workspaces/ws/" + std::string(rel), content);
  }
  std::string Read(std::string_view rel) const {
    return dir_.Read("data/workspaces/ws/" + std::string(rel));
  }
  // A fresh store on the same data directory, as after a restart.
  void Restart() {
    if (store_) {
      ASSERT_TRUE(store_->Close());
    }
    store_.reset();
    auto s = NewStore(data_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  testing::TempDir dir_;
  std::string data_;
  std::unique_ptr<Store> store_;
};

}  // namespace palvero::store
