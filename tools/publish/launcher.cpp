// `publish launcher`: the update package (a ZIP holding the new executable
// as the entry "client", mode 755) under launcher/<version>/client.zip and
// the updater answer, a short tagged text with the version, the package
// address, the executable's size and CRC-32 and whether the update is
// mandatory. Each version gets its own package address, so a cache in front
// of the server can never pair a new answer with an old package. The answer
// is written after the package, atomically.
//
// Relies on: site.h for packing, escaping and atomic writes.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "signing.h"
#include "site.h"
#include "updater/release/sha256.h"

namespace publish {
namespace {

// Publishes one executable as a package and a small tagged answer that describes it. run_launcher
// checks all options, the version and the keys before it touches the site, then measures the
// executable, writes or keeps the package, hashes it and composes the answer from those results.
// Each later step reads what an earlier one put on disk: the digest needs the finished package,
// and the release record needs the finished answer.
constexpr const char* kHelp =
    "usage: publish launcher --exe <client executable> --version <x.y.z> [--mandatory]\n"
    "                        --out <site> --base-url <https://host[:port]>\n"
    "                        [--key <private key> [--key <second key>] --tenant <slug> [--expires-days "
    "<days>]]\n"
    "\n"
    "Writes <site>/launcher/<version>/client.zip (the executable as entry \"client\")\n"
    "and the updater answer <site>/api/client/v3/updater. Launchers older than\n"
    "<version> offer the update at their next start; with --mandatory they install\n"
    "it without asking. Publishing the version the launchers already run turns the\n"
    "offer off. With --key the release record is signed again afterwards.\n";

// Accepts digit groups joined by single dots, up to 40 characters: "3" and "3.1.3" pass; "3..1",
// ".3" and "3." don't. The text is used as a folder name, and these rules leave no slash and no
// bare "." or ".." in it.
bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 40 || v.front() == '.' || v.back() == '.') return false;
  // Holds the previous character, so a dot right after a dot fails. In "3..1" the second dot finds
  // prev == '.' and ends the check.
  char prev = '.';
  for (const char c : v) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

int run_launcher(const std::vector<std::string>& args) {
  Options opt;
  std::vector<OptionSpec> spec = {{"exe"}, {"version"}, {"mandatory", false}, {"out"}, {"base-url"}};
  for (auto& o : signing_options()) spec.push_back(o);
  if (const auto bad = Options::parse(args, spec, opt)) {
    report_error(*bad + " (see publish launcher --help)");
    return kExitUsage;
  }
  if (opt.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const auto exe_arg = opt.get("exe");
  const auto version = opt.get("version");
  const auto out_arg = opt.get("out");
  const auto base_arg = opt.get("base-url");
  if (!exe_arg || !version || !out_arg || !base_arg) {
    report_error(
        "publish launcher needs --exe, --version, --out and --base-url (see publish launcher --help)");
    return kExitUsage;
  }
  // An outer error means bad signing options or an unusable key; success with an empty optional
  // means an unsigned run.
  auto signer = signer_from(opt);
  if (!signer) {
    report_error(signer.error());
    return kExitUsage;
  }
  if (!valid_version(*version)) {
    report_error("--version must be numbers separated by dots, such as 3.1.3 (got \"" + *version + "\")");
    return kExitUsage;
  }
  auto base = check_base_url(*base_arg);
  if (!base) {
    report_error(base.error());
    return kExitUsage;
  }
  std::error_code ec;
  // Resolves links, so time, size and checksum all come from the real file.
  const fs::path exe = fs::canonical(*exe_arg, ec);
  if (ec || !fs::is_regular_file(exe)) {
    report_error("the executable " + *exe_arg + " does not exist or is not a regular file");
    return kExitUsage;
  }
  const fs::path site = *out_arg;

  auto mtime = mtime_seconds(exe);
  if (!mtime) {
    report_error(mtime.error());
    return kExitFailed;
  }
  auto facts = scan_file(exe);
  if (!facts) {
    report_error(facts.error());
    return kExitFailed;
  }
  const std::string package_rel = std::string(kLauncherDir) + "/" + *version + "/client.zip";
  const fs::path package = site / package_rel;
  // The comparison takes the entry name and the content facts, so publishing the same executable
  // again, for example just to switch --mandatory, can keep the package. A different executable
  // under the same version replaces it at the same address.
  if (!pack_matches(package, "client", *facts)) {
    // 0100755 marks a regular file with permissions rwxr-xr-x, so the unpacked client can be
    // started.
    if (auto w = write_pack(package, PackSpec{exe, "client", *mtime, 0100755}, *facts); !w) {
      report_error(w.error());
      return kExitFailed;
    }
  }

  // Hashes the file on disk whether it was kept or just written, so the answer describes what the
  // server will hand out.
  const auto package_digest = launcher::release::sha256_of_file(package);
  if (!package_digest) {
    report_error("cannot read " + package.string() + " for its SHA-256");
    return kExitFailed;
  }
  const std::string url = *base + "/" + url_path_encode(package_rel);
  // Two different files are described here: size and crc32 belong to the executable, sha256 to the
  // ZIP around it. verify_site finds the url and sha256 tags by plain text search, so their
  // spelling has to stay in step with it.
  std::string answer = "<update>\n";
  answer += "  <version>" + xml_escape(*version) + "</version>\n";
  // Path encoding was applied first, XML escaping comes second; a reader undoes them in the
  // opposite order.
  answer += "  <url>" + xml_escape(url) + "</url>\n";
  answer += "  <size>" + std::to_string(facts->size) + "</size>\n";
  answer += "  <crc32>" + hex8(facts->crc32) + "</crc32>\n";
  answer += "  <sha256>" + launcher::release::to_hex(*package_digest) + "</sha256>\n";
  // The std::string wrapper is needed because two plain character pointers can't be added.
  answer += std::string("  <mandatory>") + (opt.flag("mandatory") ? "true" : "false") + "</mandatory>\n";
  answer += "</update>\n";
  if (auto w = write_file_atomic(site / kUpdaterPath, answer); !w) {
    report_error(w.error());
    return kExitFailed;
  }
  if (*signer) {
    // Covers the answer just written and also the file list, which must already exist: without one
    // this step fails, after package and answer are in place. So a signed site needs a `publish
    // game` run first.
    if (auto r = write_release_record(site, **signer); !r) {
      report_error(r.error());
      return kExitFailed;
    }
  }
  std::printf("launcher %s (%s, crc32 %s%s) published: %s\n", version->c_str(),
              human_bytes(facts->size).c_str(), hex8(facts->crc32).c_str(),
              opt.flag("mandatory") ? ", mandatory" : "", url.c_str());
  return kExitOk;
}

}  // namespace publish
