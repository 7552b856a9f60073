#include "release/release.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/encoding.h"
#include "base/json.h"
#include "buildinfo.h"

namespace palvero::release {
namespace {

class Signer {
 public:
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
  }
  std::string public_key() const {
    return std::string(reinterpret_cast<const char*>(public_key_), sizeof public_key_);
  }
  std::string Sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key_);
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }
  Manifest Signed(Manifest m) const {
    m.Signature = Sign(m.message());
    return m;
  }

 private:
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
};

Manifest Sample() {
  return {"linux-amd64", "2026-01-02T03:04:05Z", "abc123", std::string(64, 'a'), 1234, ""};
}

TEST(Manifest, SignedText) {
  Manifest m = Sample();
  EXPECT_EQ(m.message(), "palvero-client build v1\nlinux-amd64\n2026-01-02T03:04:05Z\nabc123\n" +
                             std::string(64, 'a') + "\n1234");
  m.Commit.clear();
  EXPECT_EQ(m.message(), "palvero-client build v1\nlinux-amd64\n2026-01-02T03:04:05Z\n\n" +
                             std::string(64, 'a') + "\n1234");
}

TEST(Verify, AcceptsOnlyTheExactSignedText) {
  Signer signer;
  Manifest m = signer.Signed(Sample());
  EXPECT_TRUE(Verify(signer.public_key(), m));

  Manifest offset = Sample();
  offset.BuildTime = "2026-01-02T05:04:05+02:00";
  EXPECT_TRUE(Verify(signer.public_key(), signer.Signed(offset)));
  // Signed over the UTC form of the same instant: not what the manifest says.
  offset.Signature = signer.Sign(Sample().message());
  EXPECT_FALSE(Verify(signer.public_key(), offset));

  Manifest trailing = Sample();
  trailing.Signature = signer.Sign(trailing.message() + "\n");
  EXPECT_EQ(Verify(signer.public_key(), trailing).error().message(),
            "the build's signature does not verify");

  Signer other;
  EXPECT_EQ(Verify(other.public_key(), m).error().message(),
            "the build's signature does not verify");
}

TEST(Verify, ChecksInOrder) {
  Signer signer;
  auto signed_with = [&](auto change) {
    Manifest m = Sample();
    change(m);
    return signer.Signed(m);
  };
  // A URL-safe spelling of a signature that has "+" or "/" in its standard form.
  Manifest url_safe = Sample();
  for (int i = 0;; ++i) {
    url_safe.Commit = "c" + std::to_string(i);
    url_safe.Signature = signer.Sign(url_safe.message());
    if (url_safe.Signature.find_first_of("+/") != std::string::npos) break;
  }
  for (char& c : url_safe.Signature) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    std::string key;
    Manifest manifest;
    std::string error;
  };
  const std::string key = signer.public_key();
  const Case cases[] = {
      {key.substr(0, 31), signer.Signed(Sample()), "this client has no release signing key"},
      {"", signer.Signed(Sample()), "this client has no release signing key"},
      {key, signed_with([](Manifest& m) { m.Platform = "Linux-amd64"; }),
       "invalid platform \"Linux-amd64\""},
      {key, signed_with([](Manifest& m) { m.Platform = "linux_amd64"; }),
       "invalid platform \"linux_amd64\""},
      {key, signed_with([](Manifest& m) { m.Platform = "linux-amd64-v2"; }),
       "invalid platform \"linux-amd64-v2\""},
      {key, signed_with([](Manifest& m) { m.Platform = "linux-"; }), "invalid platform \"linux-\""},
      {key, signed_with([](Manifest& m) { m.BuildTime = "2026-01-02"; }),
       "invalid build time \"2026-01-02\""},
      {key, signed_with([](Manifest& m) { m.SHA256 = std::string(63, 'a'); }),
       "invalid file digest or size"},
      {key, signed_with([](Manifest& m) { m.SHA256 = std::string(65, 'a'); }),
       "invalid file digest or size"},
      {key, signed_with([](Manifest& m) { m.Size = 0; }), "invalid file digest or size"},
      {key, signed_with([](Manifest& m) { m.Size = -1; }), "invalid file digest or size"},
      {key, url_safe, "the build's signature does not verify"},
      {key,
       [&] {
         Manifest m = signer.Signed(Sample());
         m.Signature.pop_back();  // no longer whole base64
         return m;
       }(),
       "the build's signature does not verify"},
  };
  for (const Case& c : cases) {
    auto got = Verify(c.key, c.manifest);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(PublicKey, Decoding) {
  Signer signer;
  const std::string text = base::Base64Encode(signer.public_key());
  auto got = DecodePublicKey("  " + text + "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, signer.public_key());
  for (const std::string& bad :
       {base::Base64Encode(std::string(31, 'k')), std::string("%%%"), std::string("")}) {
    auto refused = DecodePublicKey(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid public key");
  }
  // This build is configured without a key: every manifest is refused.
  auto configured = PublicKey();
  if (!configured) {
    EXPECT_EQ(configured.error().message(), "invalid public key");
    EXPECT_EQ(Verify("", signer.Signed(Sample())).error().message(),
              "this client has no release signing key");
  }
}

TEST(ParseTime, RFC3339InUTC) {
  auto offset = ParseTime(" 2026-02-01T01:00:00+01:00 ");
  auto utc = ParseTime("2026-02-01T00:00:00Z");
  ASSERT_TRUE(offset && utc);
  EXPECT_EQ(*offset, *utc);
  EXPECT_EQ(offset->offset(), 0);
  EXPECT_TRUE(ParseTime("2026-02-01T00:00:00.123456789Z"));
  EXPECT_FALSE(ParseTime("2026-02-01"));
  EXPECT_FALSE(ParseTime("2026-02-01T00:00:00"));
  if (std::string_view(buildinfo::kBuildTime).empty()) {
    EXPECT_TRUE(BuildTime().IsZero());
  } else {
    EXPECT_EQ(BuildTime(), *ParseTime(buildinfo::kBuildTime));
  }
}

TEST(Announcement, FormatAndRead) {
  EXPECT_EQ(FormatAnnouncement({{"windows-amd64", "2026-01-02T03:04:05Z"},
                                {"darwin-arm64", "2026-01-01T00:00:00+02:00"}}),
            "darwin-arm64=2026-01-01T00:00:00+02:00,windows-amd64=2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatAnnouncement({}), "");

  const base::Time feb = *ParseTime("2026-02-01T00:00:00Z");
  struct Case {
    std::string value;
    base::Time want;
  };
  const Case cases[] = {
      {"linux-arm64=2026-01-01T00:00:00Z, linux-amd64=yesterday, "
       "linux-amd64=2026-02-01T00:00:00Z",
       feb},
      {"linux-amd64=2026-02-01T01:00:00+01:00", feb},
      {"linux-amd64 =2026-02-01T00:00:00Z", base::Time()},
      {"linux-amd64", base::Time()},
      {"", base::Time()},
  };
  for (const Case& c : cases) EXPECT_EQ(AnnouncedBuild(c.value, "linux-amd64"), c.want) << c.value;
}

TEST(Platform, NamesAndFiles) {
  EXPECT_TRUE(ValidPlatform("linux-amd64"));
  EXPECT_TRUE(ValidPlatform("win10-x86"));
  for (const char* bad :
       {"", "-", "linux", "-amd64", "linux--amd64", "Linux-amd64", "linux-amd64\n"}) {
    EXPECT_FALSE(ValidPlatform(bad)) << bad;
  }
  EXPECT_EQ(ClientFileName("windows-arm64"), "palvero-client.exe");
  EXPECT_EQ(ClientFileName("linux-amd64"), "palvero-client");
  EXPECT_EQ(ClientFileName(kClientPlatform), "palvero-client");
}

TEST(ManifestJSON, BytesAndRoundTrip) {
  Manifest m = Sample();
  m.Signature = "c2ln";
  EXPECT_EQ(base::json::Write(ManifestJSON(m)),
            R"({"platform":"linux-amd64","build_time":"2026-01-02T03:04:05Z","commit":"abc123",)"
            R"("sha256":")" +
                std::string(64, 'a') + R"(","size":1234,"signature":"c2ln"})");
  auto back = ParseManifest(base::json::Write(ManifestJSON(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  m.Commit.clear();
  EXPECT_EQ(base::json::Write(ManifestJSON(m)).find("commit"), std::string::npos);
  for (const char* bad : {"[]", R"({"size":"1"})", R"({"size":1.5})", R"({"platform":1})",
                          R"({"size":18446744073709551615})", "{"}) {
    auto got = ParseManifest(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("decode manifest: ")) << bad;
  }
}

}  // namespace
}  // namespace palvero::release
