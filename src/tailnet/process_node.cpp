#include "tailnet/process_node.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace palvero::tailnet {

namespace {

std::shared_mutex processMu;
std::shared_ptr<Node> processNode;  // guarded by processMu

}  // namespace

void SetProcessNode(std::shared_ptr<Node> node) {
  std::shared_ptr<Node> previous;
  {
    std::unique_lock lock(processMu);
    previous = std::exchange(processNode, std::move(node));
  }
  // A node whose last holder was the slot closes here, outside the lock.
}

std::shared_ptr<Node> ProcessNode() {
  std::shared_lock lock(processMu);
  return processNode;
}

}  // namespace palvero::tailnet
