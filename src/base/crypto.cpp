#include "base/crypto.h"

#include <openssl/evp.h>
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

// SHA-256 of large inputs comes from libcrypto, which uses the processor's SHA instructions
// where it has them: several times libsodium's portable code, and a gigabyte's digest is on
// the path of every shared-file transfer. Short inputs (keys of names and paths, tokens) stay
// with libsodium: loading and initialising libcrypto costs a process milliseconds, more than
// a short process such as a hook takes for everything else. Fetched once: a fetch per digest
// costs more than a short digest itself.
constexpr size_t kLibcryptoFrom = 64 * 1024;

const EVP_MD* Sha256MD() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}

// The library fails only without memory; nothing of ours can go on then.
void Check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest digest;
  if (bytes.size() < kLibcryptoFrom) {
    crypto_hash_sha256(digest.data(), Bytes(bytes), bytes.size());
    return digest;
  }
  unsigned int n = 0;
  Check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, Sha256MD(), nullptr));
  return digest;
}

std::string Sha256Hex(std::string_view bytes) {
  const Sha256Digest digest = Sha256(bytes);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) std::abort();
  Check(EVP_DigestInit_ex(state_->ctx, Sha256MD(), nullptr));
}

Sha256Hasher::~Sha256Hasher() = default;

Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) std::abort();
  Check(EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx));
}

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  if (this != &other) Check(EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx));
  return *this;
}

void Sha256Hasher::Update(std::string_view bytes) {
  Check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest digest;
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(state_->ctx, digest.data(), &n));
  // The finished state is spent; start over so a further use hashes from the beginning.
  Check(EVP_DigestInit_ex(state_->ctx, Sha256MD(), nullptr));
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
