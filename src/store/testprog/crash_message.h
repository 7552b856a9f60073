#pragma once

// The n-th message of the crash writer: the writer and the test that kills it both derive
// it from n.

#include <string>

namespace palvero::store {

struct CrashMessageText {
  std::string recipient;
  std::string content;
};

inline CrashMessageText CrashMessage(int n) {
  CrashMessageText m;
  m.recipient = "agent" + std::to_string(n % 4);
  m.content = "message " + std::to_string(n) + "\n";
  // Several pages, so a torn write would show.
  for (int i = 0; i < 12 * 1024 / 64; ++i) {
    m.content += std::string(63, static_cast<char>('a' + (n + i) % 26)) + "\n";
  }
  return m;
}

}  // namespace palvero::store
