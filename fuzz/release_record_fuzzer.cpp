// The release record reader on arbitrary text: whatever parses has exactly
// one spelling (its body is what record_body writes for the fields read),
// and no input is ever accepted without a valid signature by the policy's
// key, which this input cannot hold (the key's private half exists nowhere).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "updater/release/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::release;
  const std::string_view text = launcher::fuzz::as_text(data, size);
  const auto parsed = parse_record(text);
  if (parsed) {
    FUZZ_CHECK(record_body(parsed->record) == parsed->body, "a record with a second spelling");
    FUZZ_CHECK(parsed->signatures.size() >= 1 && parsed->signatures.size() <= 2, "signature count");
    FUZZ_CHECK(text.size() <= kMaxRecordBytes, "a record over the bound");
  }
  VerifyPolicy policy;
  PublicKey key{};
  key[0] = 0x3b;  // a valid curve point nobody holds the secret for is not needed: nothing may pass
  policy.keys = {key};
  policy.tenant = "dahlia";
  policy.now = 1'800'000'000;
  const auto verified = verify_record(text, policy);
  FUZZ_CHECK(!verified, "a record accepted without its key's signature");
  FUZZ_CHECK(verified.error().kind == Refusal::Malformed || verified.error().kind == Refusal::BadSignature,
             "a refusal past the signature check");
  return 0;
}
