/*
 * Puts the driver's trimmed extra text before the fixed instructions, or returns those alone when
 * trimming leaves nothing.
 */
#include "gateway/instructions.h"

#include "base/utf8.h"
#include "tooldefs/instructions.h"

namespace palvero::gateway {

std::string serverInstructions(std::string_view extra) {
  std::string fixed =
      std::string(tooldefs::kServerInstructions) + "\n\n" + std::string(kClientParagraph);
  std::string_view trimmed = base::TrimSpace(extra);
  if (trimmed.empty()) return fixed;
  return std::string(trimmed) + "\n\n" + fixed;
}

}  // namespace palvero::gateway
