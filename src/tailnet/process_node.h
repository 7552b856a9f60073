#pragma once

// The one node of this process that its HTTP clients dial tailnet servers through: a
// gateway sets it once its node and proxy run and clears it when it closes them. Clients
// made while it is empty go through a gateway's loopback proxy instead.

#include <memory>

namespace palvero::tailnet {

class Node;

// Stores the node; nullptr clears the slot.
void SetProcessNode(std::shared_ptr<Node> node);
// The node in the slot, or nullptr.
std::shared_ptr<Node> ProcessNode();

}  // namespace palvero::tailnet
