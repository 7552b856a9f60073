#include "base/crypto.h"

#include <sodium.h>

#include <cstdlib>

#include "base/encoding.h"

namespace palvero::base {
namespace {

// libsodium must be initialised before its random source is used; a function-local static
// makes the first call from any thread do it exactly once.
void EnsureSodium() {
  static const bool ready = [] {
    // sodium_init fails only when the system random source cannot be opened; nothing of ours
    // can work without it.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest digest;
  crypto_hash_sha256(digest.data(), Bytes(bytes), bytes.size());
  return digest;
}

std::string Sha256Hex(std::string_view bytes) {
  const Sha256Digest digest = Sha256(bytes);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

struct Sha256Hasher::State {
  crypto_hash_sha256_state st;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  crypto_hash_sha256_init(&state_->st);
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_->st, Bytes(bytes), bytes.size());
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest digest;
  crypto_hash_sha256_final(&state_->st, digest.data());
  // The finished state is spent; start over so a further use hashes from the beginning.
  crypto_hash_sha256_init(&state_->st);
  return digest;
}

std::string Sha256Hasher::FinalHex() {
  const Sha256Digest digest = Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

void RandomFill(void* out, size_t n) {
  EnsureSodium();
  randombytes_buf(out, n);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RandomFill(out.data(), n);
  return out;
}

std::string RandomHex(size_t n) {
  return HexEncode(RandomBytes(n));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  EnsureSodium();
  const Sha256Digest da = Sha256(a);
  const Sha256Digest db = Sha256(b);
  return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  EnsureSodium();
  return crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(),
                                     Bytes(public_key)) == 0;
}

}  // namespace palvero::base
