#include <string>
#include <vector>

#include "shim/entry.h"

// What agent applications start in place of the client for its long-running roles: runs the
// client from a private copy and keeps the application's session alive across its restarts.
int main(int argc, char** argv) {
  return palvero::shim::Main(std::vector<std::string>(argv + 1, argv + argc));
}
