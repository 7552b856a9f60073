// libcrypto is loaded when a process first hashes a large input, not when it starts: loading
// and initialising it costs a short process such as a hook several milliseconds, and the
// short digests such a process makes come from libsodium (crypto.cpp). The functions below
// stand in for libcrypto's: each loads the library once and calls its own function. A library
// that cannot be loaded ends the process, as it would have ended at its start.

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <cstdlib>

namespace {

#define PALVERO_CRYPTO_TEXT(x) #x
#define PALVERO_CRYPTO_NAME(x) PALVERO_CRYPTO_TEXT(x)

#define PALVERO_CRYPTO_FUNCTIONS(X) \
  X(EVP_MD_fetch)                   \
  X(EVP_Digest)                     \
  X(EVP_MD_CTX_new)                 \
  X(EVP_MD_CTX_free)                \
  X(EVP_MD_CTX_copy_ex)             \
  X(EVP_DigestInit_ex)              \
  X(EVP_DigestUpdate)               \
  X(EVP_DigestFinal_ex)

struct Library {
#define PALVERO_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  PALVERO_CRYPTO_FUNCTIONS(PALVERO_CRYPTO_MEMBER)
#undef PALVERO_CRYPTO_MEMBER
};

const Library& Crypto() {
  static const Library lib = [] {
    constexpr const char* kName = "libcrypto.so." PALVERO_CRYPTO_NAME(OPENSSL_VERSION_MAJOR);
    Library l;
    void* handle = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    bool complete = handle != nullptr;
#define PALVERO_CRYPTO_LOAD(name)                                         \
  if (complete) {                                                         \
    l.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    complete = l.name != nullptr;                                         \
  }
    PALVERO_CRYPTO_FUNCTIONS(PALVERO_CRYPTO_LOAD)
#undef PALVERO_CRYPTO_LOAD
    if (!complete) {
      std::fprintf(stderr, "cannot load %s: %s\n", kName, ::dlerror());
      std::abort();
    }
    return l;
  }();
  return lib;
}

}  // namespace

extern "C" {

EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
  return Crypto().EVP_MD_fetch(ctx, algorithm, properties);
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return Crypto().EVP_Digest(data, count, md, size, type, impl);
}

EVP_MD_CTX* EVP_MD_CTX_new() {
  return Crypto().EVP_MD_CTX_new();
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  // Freeing nothing needs no library.
  if (ctx != nullptr) Crypto().EVP_MD_CTX_free(ctx);
}

int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
  return Crypto().EVP_MD_CTX_copy_ex(out, in);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return Crypto().EVP_DigestInit_ex(ctx, type, impl);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  return Crypto().EVP_DigestUpdate(ctx, data, count);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  return Crypto().EVP_DigestFinal_ex(ctx, md, size);
}

}  // extern "C"
