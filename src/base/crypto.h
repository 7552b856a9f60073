#pragma once

// SHA-256 (libcrypto, on the processor's SHA instructions where it has them), the
// cryptographic random source and Ed25519 signature checks (libsodium).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace palvero::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);
// Lower-case hex of the SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// Incremental SHA-256 for files and streams.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  // A copy goes on from the same point: a saved state lets a long stream be hashed again from
  // there instead of from its start.
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  void Update(std::string_view bytes);
  Sha256Digest Final();
  std::string FinalHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Bytes from the operating system's cryptographic random source.
void RandomFill(void* out, size_t n);
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);

// Whether two secrets (tokens, say) are equal, in a time that tells an observer nothing of
// where they differ: both are hashed first and the digests compared in constant time, so
// not even their lengths leak.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Ed25519: a 32-byte public key, a 64-byte signature. Any other size is a failed check.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace palvero::base
