#include "tailnet/process_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tailnet/node.h"

namespace palvero::tailnet {
namespace {

// Clients read the slot while the gateway sets and clears it: each read sees a whole node or
// none.
TEST(ProcessNode, SetClearAndReadConcurrently) {
  EXPECT_EQ(ProcessNode(), nullptr);
  auto node = NewThrowaway("", "sim:");
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto got = ProcessNode();
        if (got) {
          EXPECT_EQ(got->RequestedName(), "palvero-enroll-check");
          ++seen;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    SetProcessNode(node);
    SetProcessNode(nullptr);
  }
  SetProcessNode(node);
  while (seen == 0) std::this_thread::yield();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(ProcessNode(), node);
  SetProcessNode(nullptr);
  EXPECT_EQ(ProcessNode(), nullptr);
  EXPECT_EQ(node.use_count(), 1);
}

}  // namespace
}  // namespace palvero::tailnet
