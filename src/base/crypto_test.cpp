#include "base/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace palvero::base {
namespace {

std::string Unhex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    std::string_view hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    const Sha256Digest d = Sha256(c.in);
    EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
              c.hex);

    // Fed in uneven pieces, the incremental hasher agrees.
    Sha256Hasher h;
    for (size_t pos = 0, step = 1; pos < c.in.size(); pos += step, step = step * 3 + 1) {
      h.Update(std::string_view(c.in).substr(pos, step));
    }
    EXPECT_EQ(h.FinalHex(), c.hex);
  }
}

TEST(Sha256, EveryLengthAgreesWithTheHasher) {
  // Short inputs and long ones are digested by different libraries; around the length where
  // one takes over from the other they must agree.
  for (size_t n : {size_t(0), size_t(63), size_t(65535), size_t(65536), size_t(65537)}) {
    std::string in(n, '\0');
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<char>(i * 7 + 3);
    Sha256Hasher h;
    h.Update(in);
    EXPECT_EQ(Sha256Hex(in), h.FinalHex()) << n;
  }
}

TEST(Sha256, HasherStartsOverAfterFinal) {
  Sha256Hasher h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.FinalHex(), Sha256Hex("abc"));
  h.Update("abc");
  EXPECT_EQ(h.FinalHex(), Sha256Hex("abc"));
  EXPECT_EQ(h.FinalHex(), Sha256Hex(""));
}

TEST(Sha256, ACopyGoesOnFromWhereItWasTaken) {
  Sha256Hasher h;
  h.Update("ab");
  Sha256Hasher saved(h);
  h.Update("c");
  EXPECT_EQ(h.FinalHex(), Sha256Hex("abc"));
  saved.Update("x");
  EXPECT_EQ(saved.FinalHex(), Sha256Hex("abx"));
  Sha256Hasher assigned;
  assigned.Update("zzz");
  h.Update("ab");
  assigned = h;
  EXPECT_EQ(assigned.FinalHex(), Sha256Hex("ab"));
  EXPECT_EQ(h.FinalHex(), Sha256Hex("ab"));  // the original is untouched by the copy's use
}

TEST(Random, SizesAndVariety) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  const std::string hex = RandomHex(16);
  EXPECT_TRUE(IsHex(hex, 32)) << hex;
  EXPECT_EQ(hex, HexEncode(*HexDecode(hex)));  // lower case
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

TEST(Random, FirstUseFromManyThreads) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = RandomBytes(16); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(ConstantTimeEqual, SameBytesOnly) {
  const std::string token(43, 'a');
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {token, token, true},
      {"", "", true},
      {token, token.substr(0, 42), false},
      {token, token + "a", false},
      {token, "b" + token.substr(1), false},
      {token, token.substr(0, 42) + "b", false},
      {"", token, false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(Ed25519, KnownVectors) {
  struct Case {
    std::string_view key, message, signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const std::string key = Unhex(c.key), msg = Unhex(c.message), sig = Unhex(c.signature);
    EXPECT_TRUE(Ed25519Verify(key, msg, sig));
    EXPECT_FALSE(Ed25519Verify(key, msg + "x", sig));
    std::string bent = sig;
    bent[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(key, msg, bent));
  }
}

TEST(Ed25519, WrongSizesFailQuietly) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  ASSERT_GE(sodium_init(), 0);
  crypto_sign_keypair(pk, sk);
  const std::string message = "signed text";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  const std::string key(reinterpret_cast<char*>(pk), sizeof pk);
  const std::string signature(reinterpret_cast<char*>(sig), sizeof sig);
  ASSERT_TRUE(Ed25519Verify(key, message, signature));

  struct Case {
    std::string key, signature;
  } cases[] = {
      {"", signature},
      {key.substr(0, 31), signature},
      {key + "x", signature},
      {key, ""},
      {key, signature.substr(0, 63)},
      {key, signature + "x"},
      {std::string(32, '\0'), std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Ed25519Verify(c.key, message, c.signature))
        << c.key.size() << " " << c.signature.size();
  }
}

}  // namespace
}  // namespace palvero::base
