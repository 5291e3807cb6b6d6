// Release signing for the publishing tool: Ed25519 private keys (PKCS#8 PEM,
// mode 0600), the signed release record written beside the API files, and
// the checks `publish verify --site` runs. Relies on libcrypto and on the
// launcher's own record module, so tool and launcher share one format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "site.h"
#include "updater/release/record.h"

namespace publish {

inline constexpr std::string_view kRecordFile = launcher::release::kRecordPath;
inline constexpr std::uint64_t kDefaultExpiryDays = 30;

struct SigningKey;  // an Ed25519 private key (libcrypto)

struct Signer {
  std::vector<std::string> key_files;  // one or two
  std::string tenant;
  std::uint64_t expiry_days = kDefaultExpiryDays;
};

// The signing options every publishing command takes: --key (up to two),
// --tenant and --expires-days. Nothing when no --key was given; a message
// for incomplete or malformed options.
Res<std::optional<Signer>> signer_from(const class Options& opt);
// Option names for Options::parse.
std::vector<struct OptionSpec> signing_options();

// Writes <site>/api/client/v3/release for the current file list and updater
// answer: the release number one above the previous record's, the expiry
// `expiry_days` from now, one signature per key. Returns the record's text.
Res<std::string> write_release_record(const fs::path& site, const Signer& signer);

// `publish keygen --out <file>`.
int run_keygen(const std::vector<std::string>& args);
// `publish sign --out <site> --key <file> --tenant <slug>`: signs the
// current bodies again (a new release number and expiry, nothing else).
int run_sign(const std::vector<std::string>& args);

// `publish verify --site`: the record against the given public keys and
// tenant, both bodies against it, every pack and the launcher package
// against their listed SHA-256. Problems are printed; the count returned.
Res<std::size_t> verify_site(const fs::path& site, const std::vector<std::string>& public_keys,
                             const std::string& tenant);

}  // namespace publish
