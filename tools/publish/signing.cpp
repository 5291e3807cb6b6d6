// Ed25519 keys and signatures through libcrypto's EVP interface, the record
// writer and the site check (see signing.h).
#include "signing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "updater/release/sha256.h"

namespace publish {

namespace rel = launcher::release;

namespace {

// Creates and loads Ed25519 keys, writes the signed release record and checks a finished site
// against it. signer_from turns options into a Signer that holds key file names, not keys;
// write_release_record loads each key again, signs one common message and appends a signature line
// per key. verify_site goes the other way: the record's signature first, then the list and the
// answer against the record, then each package against the digest in those bodies. Trust thus runs
// from the record down to the packs, which the record doesn't name itself. Keys are held by a
// smart pointer with this deleter, so early returns release them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns an owning pointer, or an error when the file can't be opened, isn't a PEM private key or
// holds another key type.
Res<PkeyPtr> load_private_key(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr)
    return err("cannot open the key file " + file + ": " + error_text({errno, std::generic_category()}));
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (k == nullptr || EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
    // Freeing null does nothing, so one branch serves both a failed read and a key of the wrong
    // type.
    EVP_PKEY_free(k);
    return err("the key file " + file + " does not hold an Ed25519 private key");
  }
  return PkeyPtr(k);
}

Res<rel::PublicKey> public_of(EVP_PKEY* k) {
  rel::PublicKey pub{};
  // Carries the buffer size in and the written length out; the comparison afterwards makes sure
  // the whole array was filled.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != pub.size())
    return err(std::string("cannot read the public half of the key"));
  return pub;
}

// Signs the whole message in a single call, as Ed25519 requires; the digest argument is null
// because the algorithm does its own hashing.
Res<rel::Signature> sign(EVP_PKEY* k, const std::string& message) {
  rel::Signature sig{};
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The && chain stops at the first failure, and the context is freed after it on every path, null
  // included.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1 &&
            len == sig.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) return err(std::string("signing failed"));
  return sig;
}

// 1 to 64 characters from a-z, 0-9, "-" and "_"; capitals are refused, not converted.
bool valid_slug(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// The file in the site that an address published with `publish` names: the
// part from "/packs/" or "/launcher/" on, percent-decoded; the "?v=" query
// the launcher adds is not part of a published address.
std::optional<fs::path> site_file_of(const fs::path& site, const std::string& url) {
  for (const std::string_view dir : {"/packs/", "/launcher/"}) {
    const std::size_t at = url.find(dir);
    if (at == std::string::npos) continue;
    std::string decoded;
    const std::string rest = url.substr(at + 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size()) {
        decoded.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
        // Skips the two hex digits; the loop's own increment then passes the percent sign.
        i += 2;
      } else {
        decoded.push_back(rest[i]);
      }
    }
    // Checked after decoding, so the test sees the name that will be opened, with an encoded slash
    // or dot already turned into the real character.
    if (!normalize_name(decoded)) return std::nullopt;
    return site / decoded;
  }
  return std::nullopt;
}

}  // namespace

// Shared by game, launcher and sign, so the three accept the same signing options. The second true
// lets --key be repeated.
std::vector<OptionSpec> signing_options() { return {{"key", true, true}, {"tenant"}, {"expires-days"}}; }

// Has three outcomes: an error, an empty optional when no --key was given, or a complete Signer.
// Callers must test both layers before using the value.
Res<std::optional<Signer>> signer_from(const Options& opt) {
  const auto keys = opt.all("key");
  if (keys.empty()) {
    // Refused instead of ignored, so nobody takes an unsigned site for a signed one.
    if (opt.get("tenant") || opt.get("expires-days"))
      return err(std::string("--tenant and --expires-days need --key"));
    return std::optional<Signer>{};
  }
  if (keys.size() > 2) return err(std::string("at most two --key options (the old and the new key)"));
  Signer s;
  s.key_files = keys;
  const auto tenant = opt.get("tenant");
  if (!tenant || !valid_slug(*tenant))
    return err(std::string("signing needs --tenant <slug> (the launcher build's tenant slug)"));
  s.tenant = *tenant;
  if (const auto days = opt.get("expires-days")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(days->c_str(), &end, 10);
    // strtoull turns "-1" and numbers too large for it into its maximum, which the upper limit
    // rejects; *end catches trailing text such as "30d".
    if (days->empty() || *end != '\0' || v == 0 || v > 3650)
      return err(std::string("--expires-days must be a number of days from 1 to 3650"));
    s.expiry_days = v;
  }
  // The loaded keys are thrown away at once. This only proves that they can be read before the
  // caller starts to write.
  for (const auto& k : s.key_files) {
    if (auto loaded = load_private_key(k); !loaded) return err(std::move(loaded).error());
  }
  return std::optional<Signer>(std::move(s));
}

// Run this after the bodies are written: it records the facts of the list and answer found on disk
// at that moment. Any later change to either makes verify_site report a mismatch until the site is
// signed again.
Res<std::string> write_release_record(const fs::path& site, const Signer& signer) {
  auto list = read_whole_file(site / kFileListPath);
  if (!list) return err("a signed release needs the file list: " + list.error());
  rel::ReleaseRecord record;
  record.tenant = signer.tenant;
  record.filelist = rel::facts_of(*list);
  std::error_code ec;
  // The answer is optional, so a site without a launcher update can be signed; the record then has
  // no updater part.
  if (fs::exists(site / kUpdaterPath, ec)) {
    auto answer = read_whole_file(site / kUpdaterPath);
    if (!answer) return err(answer.error());
    record.updater = rel::facts_of(*answer);
  }
  // The next number comes from the record being replaced: 7 is followed by 8. With no record, or
  // one that can't be parsed, counting starts at 1.
  std::uint64_t previous = 0;
  if (auto old = read_whole_file(site / kRecordFile)) {
    if (auto parsed = rel::parse_record(*old)) previous = parsed->record.release;
  }
  record.release = previous + 1;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // 30 days add 30 * 86400 = 2592000 seconds. The limit of 3650 days keeps the sum far from
  // overflow.
  record.expires = static_cast<std::uint64_t>(now) + signer.expiry_days * 86400;

  std::string text = rel::record_body(record);
  // Built once, before any signature line is appended. Each key therefore signs the same text, and
  // dropping one key doesn't affect the other's signature.
  const std::string message = rel::signed_message(text);
  for (const auto& file : signer.key_files) {
    auto key = load_private_key(file);
    if (!key) return err(std::move(key).error());
    auto pub = public_of(key->get());
    if (!pub) return err(std::move(pub).error());
    auto sig = sign(key->get(), message);
    if (!sig) return err(std::move(sig).error());
    text += rel::signature_line(*pub, *sig);
  }
  // Written only after all keys have signed, so a failing second key leaves the old record
  // untouched.
  if (auto w = write_file_atomic(site / kRecordFile, text); !w) return err(std::move(w).error());
  std::printf("release record %llu signed with %zu key(s), valid for %llu days: %s\n",
              static_cast<unsigned long long>(record.release), signer.key_files.size(),
              static_cast<unsigned long long>(signer.expiry_days), (site / kRecordFile).string().c_str());
  return text;
}

// Creates the key in memory first and opens the file only after that worked, so a failed
// generation leaves no empty file behind.
int run_keygen(const std::vector<std::string>& args) {
  Options opt;
  if (const auto bad = Options::parse(args, {{"out"}}, opt)) {
    report_error(*bad + " (see publish keygen --help)");
    return kExitUsage;
  }
  if (opt.help()) {
    std::fputs(
        "usage: publish keygen --out <private key file>\n"
        "\n"
        "Makes a new Ed25519 signing key. The private key is written to the file\n"
        "(mode 0600, never overwritten); the public key is printed as the line for\n"
        "the build configuration's \"release_keys\" list.\n",
        stdout);
    return kExitOk;
  }
  const auto out = opt.get("out");
  if (!out) {
    report_error("publish keygen needs --out <file>");
    return kExitUsage;
  }
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool made = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Takes ownership before the result is tested; raw is still null if generation never got that
  // far.
  PkeyPtr key(raw);
  if (!made) {
    report_error("key generation failed");
    return kExitFailed;
  }
  // O_EXCL makes the check for an existing file and its creation one step, and the mode is set at
  // creation, so the key is not readable by other users even for a moment.
  const int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    report_error("cannot create " + *out +
                 " (an existing key is never overwritten): " + error_text({errno, std::generic_category()}));
    return kExitFailed;
  }
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    report_error("cannot write " + *out);
    return kExitFailed;
  }
  // The null cipher means the PEM text is written without a passphrase.
  const bool written = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that it runs even after a failed write, and because buffered data may
  // only fail to reach the disk at this point.
  if (std::fclose(f) != 0 || !written) {
    report_error("cannot write " + *out);
    return kExitFailed;
  }
  auto pub = public_of(key.get());
  if (!pub) {
    report_error(pub.error());
    return kExitFailed;
  }
  // The public key alone goes to stdout and the notice to stderr, so the output can be captured as
  // it is.
  std::printf("%s\n", rel::key_hex(*pub).c_str());
  std::fprintf(stderr, "private key written to %s; add the line above to \"release_keys\"\n", out->c_str());
  return kExitOk;
}

// Rewrites only the release record, with the keys given now: leaving out a former key drops its
// signature.
int run_sign(const std::vector<std::string>& args) {
  Options opt;
  auto spec = signing_options();
  spec.push_back({"out"});
  if (const auto bad = Options::parse(args, spec, opt)) {
    report_error(*bad + " (see publish sign --help)");
    return kExitUsage;
  }
  if (opt.help()) {
    std::fputs(
        "usage: publish sign --out <site> --key <private key> [--key <second key>]\n"
        "                    --tenant <slug> [--expires-days <days>]\n"
        "\n"
        "Signs the site's current file list and updater answer again: a new release\n"
        "record with the next release number and a fresh expiry (default 30 days).\n"
        "Run it before the record expires, and to add or drop a key.\n",
        stdout);
    return kExitOk;
  }
  auto signer = signer_from(opt);
  if (!signer) {
    report_error(signer.error());
    return kExitUsage;
  }
  const auto out = opt.get("out");
  // An empty optional means no --key, which the other commands allow but which leaves nothing to
  // do here.
  if (!out || !*signer) {
    report_error("publish sign needs --out, --key and --tenant");
    return kExitUsage;
  }
  if (auto w = write_release_record(*out, **signer); !w) {
    report_error(w.error());
    return kExitFailed;
  }
  return kExitOk;
}

// Returns the number of mismatches, so success with a value above 0 still means a bad site; an
// error means the check couldn't be made, for a malformed key or an unreadable record. After the
// record is accepted, mismatches are counted and the check goes on, so one run shows them
// together.
Res<std::size_t> verify_site(const fs::path& site, const std::vector<std::string>& public_keys,
                             const std::string& tenant) {
  std::size_t problems = 0;
  auto problem = [&](const std::string& text) {
    std::printf("bad: %s\n", text.c_str());
    ++problems;
  };
  rel::VerifyPolicy policy;
  for (const auto& k : public_keys) {
    auto key = rel::parse_public_key_hex(k);
    if (!key) return err("--key " + k + " is not a public key (64 lower-case hexadecimal digits)");
    policy.keys.push_back(*key);
  }
  policy.tenant = tenant;
  policy.now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto text = read_whole_file(site / kRecordFile);
  if (!text) return err(text.error());
  auto record = rel::verify_record(*text, policy);
  if (!record) {
    problem("release record: " + record.error().message);
    // Ends here because the remaining checks compare against the record, and one that failed
    // verification is no basis for that.
    return problems;
  }
  auto list = read_whole_file(site / kFileListPath);
  if (!list || !rel::body_matches(record->filelist, *list)) problem("file list does not match the record");
  std::error_code ec;
  if (fs::exists(site / kUpdaterPath, ec)) {
    auto answer = read_whole_file(site / kUpdaterPath);
    if (!answer || !rel::body_matches(record->updater, *answer)) {
      problem("updater answer does not match the record");
    } else {
      const auto open = answer->find("<url>");
      const auto close = answer->find("</url>");
      const auto sha_open = answer->find("<sha256>");
      const auto sha_close = answer->find("</sha256>");
      if (open == std::string::npos || close == std::string::npos || sha_open == std::string::npos ||
          sha_close == std::string::npos) {
        problem("updater answer without url or sha256");
      } else {
        // 5 is the length of "<url>", and the 8 further down that of "<sha256>".
        std::string url = answer->substr(open + 5, close - open - 5);
        // Undoes the XML escaping of "&" that run_launcher applied, so the address can be mapped
        // to a file.
        for (std::size_t at; (at = url.find("&amp;")) != std::string::npos;) url.replace(at, 5, "&");
        const auto want = rel::parse_digest_hex(answer->substr(sha_open + 8, sha_close - sha_open - 8));
        const auto file = site_file_of(site, url);
        // An address that maps to no file and a file that can't be read both end as nullopt and
        // are reported like a wrong digest.
        const auto have = file ? rel::sha256_of_file(*file) : std::nullopt;
        if (!want || !have || *want != *have)
          problem("launcher package " + url + " does not match its sha256");
      }
    }
  } else if (record->updater) {
    problem("the record names an updater answer the site does not have");
  }
  if (list) {
    // With exceptions turned off, malformed JSON gives a value that is not an object; items then
    // equals end() and the pack checks are skipped.
    const nlohmann::json root = nlohmann::json::parse(*list, nullptr, false);
    const auto items = root.is_object() ? root.find("zip_files") : root.end();
    if (items != root.end() && items->is_array()) {
      for (const auto& item : *items) {
        const auto zip = item.find("zip_file");
        if (zip == item.end() || !zip->is_object()) continue;
        const std::string url = zip->value("url", "");
        const std::string sha = zip->value("sha256", "");
        const auto want = rel::parse_digest_hex(sha);
        const auto file = site_file_of(site, url);
        const auto have = file ? rel::sha256_of_file(*file) : std::nullopt;
        // Kept apart from a mismatch: here the list itself lacks a usable digest, so there is
        // nothing to compare the pack with.
        if (!want) {
          problem("pack " + url + " has no sha256 in the file list");
        } else if (!have || *want != *have) {
          problem("pack " + url + " does not match its sha256");
        }
      }
    }
  }
  std::printf("release record %llu of %s, expires %llu: %zu problem(s)\n",
              static_cast<unsigned long long>(record->release), record->tenant.c_str(),
              static_cast<unsigned long long>(record->expires), problems);
  return problems;
}

}  // namespace publish
