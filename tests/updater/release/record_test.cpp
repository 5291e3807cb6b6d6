// The release record: its strict text form, the Ed25519 check over the exact
// bytes after the context string, and the order of the refusals (signature,
// tenant, expiry with the skew allowance, release floor). Keys are made here
// with libcrypto.
#include "updater/release/record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace launcher::release {
namespace {

// Owns one freshly generated Ed25519 key pair. Copying is deleted because two owners would free
// the same EVP_PKEY.
struct Key {
  EVP_PKEY* pkey = nullptr;
  Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  PublicKey pub() const {
    PublicKey p{};
    // The length is read as the buffer's capacity and overwritten with the size written, so it
    // must be set before the call.
    std::size_t len = p.size();
    EVP_PKEY_get_raw_public_key(pkey, p.data(), &len);
    return p;
  }
  Signature sign(const std::string& message) const {
    Signature s{};
    std::size_t len = s.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL signs with
    // it only in one shot, so there is no update step.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, s.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return s;
  }
  // Signs the context string and body together, then formats the line that is appended straight
  // after the body.
  std::string line(const std::string& body) const {
    return signature_line(pub(), sign(signed_message(body)));
  }
};

// A fixed present, passed in through the policy, keeps the expiry cases independent of the
// machine's clock.
constexpr std::uint64_t kNow = 1'800'000'000;

ReleaseRecord sample() {
  ReleaseRecord r;
  r.tenant = "dahlia";
  r.release = 7;
  r.expires = kNow + 86400;
  r.filelist = facts_of("{\"zip_files\": []}\n");
  r.updater = facts_of("<version>3.1.2</version>");
  return r;
}

TEST(ReleaseRecord, TextRoundTripsAndBodyChecksUseExactBytes) {
  Key k;
  const std::string body = record_body(sample());
  const std::string text = body + k.line(body);
  auto parsed = parse_record(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->body, body);
  EXPECT_EQ(parsed->record.release, 7u);
  ASSERT_EQ(parsed->signatures.size(), 1u);
  EXPECT_TRUE(body_matches(parsed->record.filelist, "{\"zip_files\": []}\n"));
  EXPECT_FALSE(body_matches(parsed->record.filelist, "{\"zip_files\": [] }\n"));  // same JSON, other bytes
  // With no facts recorded nothing matches, not even an empty body, so an absent field can't be
  // taken for an empty file.
  EXPECT_FALSE(body_matches(std::nullopt, ""));
  ReleaseRecord none = sample();
  none.updater.reset();
  auto without = parse_record(record_body(none) + k.line(record_body(none)));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->record.updater);
}

TEST(ReleaseRecord, StrictTextForm) {
  Key k;
  const std::string body = record_body(sample());
  const std::string good = body + k.line(body);
  // Changes the first occurrence in an otherwise valid record. The searched text has to be
  // present, since replacing at npos throws out_of_range.
  auto replace = [&](std::string from, std::string to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each text departs from the good record in one respect, so a failure names the rule that was
  // lost. Two signature lines are still allowed, as the refusal test below needs; three are too
  // many.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no signature", body},
      {"no final line end", good.substr(0, good.size() - 1)},
      {"carriage returns", replace("\ntenant", "\r\ntenant")},
      {"leading zero", replace("release 7", "release 07")},
      {"release 0", replace("release 7", "release 0")},
      {"upper-case digest",
       replace(to_hex(sample().filelist.sha256), "A" + to_hex(sample().filelist.sha256).substr(1))},
      {"fields out of order", replace("tenant dahlia\nrelease 7", "release 7\ntenant dahlia")},
      {"unknown format", replace("record 1", "record 2")},
      {"three signatures", good + k.line(body) + k.line(body)},
      {"longer than the bound", good + std::string(kMaxRecordBytes, '\n')},
  };
  for (const auto& [what, text] : bad) EXPECT_FALSE(parse_record(text)) << what;
}

TEST(ReleaseRecord, RefusalsInOrder) {
  Key ours, theirs, rotated;
  const std::string body = record_body(sample());
  VerifyPolicy policy;
  // Two accepted keys let a record signed by either one pass, which is what allows a key change
  // without a gap.
  policy.keys = {ours.pub(), rotated.pub()};
  policy.tenant = "dahlia";
  policy.now = kNow;
  // Equal to the sample's release: 7 passes, so the same release can be verified again, and 6 is
  // refused.
  policy.floor = 7;

  ReleaseRecord other_tenant = sample();
  other_tenant.tenant = "amber";
  ReleaseRecord expired = sample();
  // The limit is inclusive. An expiry exactly kClockSkewSeconds in the past still passes, and one
  // second more is refused.
  expired.expires = kNow - kClockSkewSeconds - 1;
  ReleaseRecord within_skew = sample();
  within_skew.expires = kNow - kClockSkewSeconds;
  ReleaseRecord older = sample();
  older.release = 6;
  std::string tampered = body + ours.line(body);
  // "release " is eight characters long, so the offset lands on the digit and 7 becomes 8. That
  // release is above the floor and the text is still well formed, leaving the signature as the
  // only ground for refusal.
  tampered[tampered.find("release 7") + 8] = '8';
  // A signature over the body alone (no context string) is not one over the record.
  const std::string no_context = body + signature_line(ours.pub(), ours.sign(body));

  struct Case {
    const char* what;
    std::string text;
    std::optional<Refusal> refusal;
  };
  auto signed_by = [](const Key& k, const ReleaseRecord& r) {
    return record_body(r) + k.line(record_body(r));
  };
  // A line from an unknown key is passed over instead of ending the check, so it may stand before
  // a good one. A known key with a signature made by another key is still refused.
  const std::vector<Case> cases = {
      {"our key", signed_by(ours, sample()), std::nullopt},
      {"the rotated key", signed_by(rotated, sample()), std::nullopt},
      {"an unknown key and ours", body + theirs.line(body) + ours.line(body), std::nullopt},
      {"an unknown key", signed_by(theirs, sample()), Refusal::BadSignature},
      {"our key line with their signature",
       body + signature_line(ours.pub(), theirs.sign(signed_message(body))), Refusal::BadSignature},
      {"changed after signing", tampered, Refusal::BadSignature},
      {"signed without the context", no_context, Refusal::BadSignature},
      {"another tenant", signed_by(ours, other_tenant), Refusal::Tenant},
      {"expired beyond the allowance", signed_by(ours, expired), Refusal::Expired},
      {"expired within the allowance", signed_by(ours, within_skew), std::nullopt},
      {"older than the floor", signed_by(ours, older), Refusal::Rollback},
      {"garbage", "hello\n", Refusal::Malformed},
  };
  for (const Case& c : cases) {
    const auto r = verify_record(c.text, policy);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.what;
    } else {
      // Has to stop the test here, because reading error() from a successful result is not valid.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, *c.refusal) << c.what;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(ReleaseRecord, FloorIsStoredAndReadBack) {
  test::ScratchDir dir;
  const auto file = dir.path() / "Data" / "Launcher" / "release";
  // No file yet reads as floor 0, the value that holds back no release. Storing creates the
  // missing Data/Launcher folders, and text that is not a number reads as 0 again.
  EXPECT_EQ(load_release_floor(file), 0u);
  ASSERT_TRUE(store_release_floor(file, 42));
  EXPECT_EQ(load_release_floor(file), 42u);
  test::write_file(file, "not a number");
  EXPECT_EQ(load_release_floor(file), 0u);
}

TEST(Sha256, KnownDigestAndHexForms) {
  EXPECT_EQ(to_hex(sha256_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Feeding "a" and then "bc" must give the digest of "abc", with a length of 1 + 2 = 3 bytes.
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.peek(), sha256_of("abc"));
  EXPECT_EQ(h.length(), 3u);
  // This parser takes upper case and surrounding spaces, unlike the release record, whose digests
  // must be lower case. The length must still be 64 and every character a hex digit.
  EXPECT_EQ(parse_digest_hex(" BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD "),
            sha256_of("abc"));
  EXPECT_FALSE(parse_digest_hex("ba78"));
  EXPECT_FALSE(parse_digest_hex(std::string(64, 'g')));
}

}  // namespace
}  // namespace launcher::release
