#include <cstdio>

#include "buildinfo.h"

int main() {
  std::printf("%s\n", palvero::buildinfo::kVersion);
  return 0;
}
