// `publish verify`: for support staff. Reads a published file list and
// checks an installed game folder against it with a full CRC-32 of every
// file (the launcher itself only compares sizes and times), then lists the
// missing, changed and extra files. The launcher's own files in the game
// folder (lock file, caches, logs, staging area) are never counted as extra.
//
// Relies on: site.h for the name rules and the CRC scan.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "signing.h"
#include "site.h"
#include "updater/release/sha256.h"

namespace publish {
namespace {

// Runs the verify command in one of two modes: --site hands the work to verify_site, while --list
// and --game compare an installed folder here. In the second mode read_list turns the JSON into
// entries with normalized names, and run_verify checks each against the disk, then walks the
// folder for files that no entry named. Both passes depend on the same "/"-separated spelling,
// which also serves the --ignore names. Differences are collected first and printed after the
// progress bar is gone, and the exit status separates differences from a check that could not be
// carried out.
constexpr const char* kHelp =
    "usage: publish verify --list <file list> --game <installed folder> [--ignore <name>]...\n"
    "\n"
    "Compares every file the list names with the installed folder (existence,\n"
    "size, CRC-32) and lists what is missing, changed or extra. The launcher's own\n"
    "files (.client.lock, error.log, client.ico, Data/Launcher, Logs, _update)\n"
    "are skipped; --ignore adds more (for example the launcher executable).\n"
    "The file's SHA-256 is compared too when the list names one.\n"
    "\n"
    "usage: publish verify --site <site> --key <public key> [--key <public key>] --tenant <slug>\n"
    "\n"
    "Checks a signed site the way a launcher with those keys would: the release\n"
    "record's signature, tenant and expiry, the file list and updater answer\n"
    "against the record, and every pack and the launcher package against the\n"
    "SHA-256 the list and the answer give.\n"
    "Exit status 0 when everything matches, 1 when anything differs.\n";

// Expects a path relative to the game folder with "/" separators. Files must match in full, so
// "Data/error.log" is not covered. The slash that ends each folder name keeps "Logs2/a.txt" from
// matching "Logs/".
bool launcher_owned(const std::string& rel) {
  static const std::vector<std::string> kFiles = {".client.lock", "error.log", "client.ico"};
  static const std::vector<std::string> kDirs = {"_update/", "Logs/", "Data/Launcher/"};
  if (std::find(kFiles.begin(), kFiles.end(), rel) != kFiles.end()) return true;
  return std::any_of(kDirs.begin(), kDirs.end(), [&](const std::string& d) { return rel.rfind(d, 0) == 0; });
}

// One file the list expects. `rel` is the normalized name, and an empty `crc` or `sha256` means
// that run_verify leaves that comparison out.
struct Listed {
  std::string rel;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;
  std::optional<launcher::release::Digest> sha256;
};

// Drops whitespace anywhere and one leading "+", so " +1A 2b" reads as 0x1A2B. A "0x" prefix is
// refused because "x" is not a digit.
std::optional<std::uint32_t> parse_hex(const std::string& text) {
  std::string t;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') t += c;
  }
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  // Eight digits fill 32 bits exactly; a ninth would push the first one out of the value.
  if (t.empty() || t.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : t) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit moves the earlier ones up by four bits: "1A" goes from 1 to 1 * 16 + 10 = 26.
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

Res<std::vector<Listed>> read_list(const fs::path& p) {
  auto text = read_whole_file(p);
  if (!text) return err(text.error());
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value and is
  // tested below.
  const nlohmann::json root = nlohmann::json::parse(*text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return err(p.string() + " is not a file list (invalid JSON)");
  std::vector<Listed> out;
  const auto zf = root.find("zip_files");
  // A missing or null array is a valid empty list. Nothing can be missing or changed then, but
  // files in the game folder can still be extra.
  if (zf == root.end() || zf->is_null()) return out;
  if (!zf->is_array()) return err(p.string() + ": \"zip_files\" is not an array");
  std::set<std::string> seen;
  for (const auto& item : *zf) {
    if (!item.is_object()) return err(p.string() + ": an item of \"zip_files\" is not an object");
    const auto z = item.find("zip_file");
    const auto o = item.find("original_file");
    // Entries without both objects, a URL or a name are passed over, while a bad size or a refused
    // name rejects the whole list. A file named only by a passed-over entry can therefore show up
    // as extra.
    if (z == item.end() || !z->is_object() || o == item.end() || !o->is_object()) continue;
    const auto url = z->find("url");
    const auto name = o->find("name");
    if (url == z->end() || !url->is_string() || url->get<std::string>().empty()) continue;
    if (name == o->end() || !name->is_string()) continue;
    const auto size = o->find("size");
    // Negative numbers, fractions and sizes written as text all fail this test.
    if (size == o->end() || !size->is_number_unsigned()) {
      return err(p.string() + ": " + name->get<std::string>() + " has no valid size");
    }
    auto rel = normalize_name(name->get<std::string>());
    if (!rel) return err(p.string() + ": the name \"" + name->get<std::string>() + "\" is not a safe path");
    // Duplicates are found after normalizing, so "Data\\a.bin" and "Data/a.bin" are one file.
    if (!seen.insert(*rel).second) continue;  // the launcher keeps the first
    Listed l;
    l.rel = *rel;
    l.size = size->get<std::uint64_t>();
    if (const auto crc = o->find("crc32"); crc != o->end() && crc->is_string()) l.crc = parse_hex(*crc);
    if (const auto sha = o->find("sha256"); sha != o->end() && sha->is_string())
      l.sha256 = launcher::release::parse_digest_hex(sha->get<std::string>());
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

int run_verify(const std::vector<std::string>& args) {
  Options opt;
  if (const auto bad = Options::parse(
          args, {{"list"}, {"game"}, {"ignore", true, true}, {"site"}, {"key", true, true}, {"tenant"}},
          opt)) {
    report_error(*bad + " (see publish verify --help)");
    return kExitUsage;
  }
  if (opt.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // --site decides the mode on its own: when it is given, --list, --game and --ignore are not
  // looked at.
  if (const auto site = opt.get("site")) {
    const auto keys = opt.all("key");
    const auto tenant = opt.get("tenant");
    if (keys.empty() || keys.size() > 2 || !tenant) {
      report_error("publish verify --site needs one or two --key and --tenant (see publish verify --help)");
      return kExitUsage;
    }
    // An error means the check itself could not be completed and gives status 3. A count above
    // zero is a finished check that found problems and gives status 1.
    auto problems = verify_site(*site, keys, *tenant);
    if (!problems) {
      report_error(problems.error());
      return kExitFailed;
    }
    return *problems == 0 ? kExitOk : kExitDiffers;
  }
  const auto list_arg = opt.get("list");
  const auto game_arg = opt.get("game");
  if (!list_arg || !game_arg) {
    report_error("publish verify needs --list and --game (see publish verify --help)");
    return kExitUsage;
  }
  std::error_code ec;
  // Resolves links and relative parts first, and fails for a folder that does not exist. The walk
  // below starts from this path, so relative names can be taken from it by text alone.
  const fs::path game = fs::canonical(*game_arg, ec);
  if (ec || !fs::is_directory(game)) {
    report_error("the game folder " + *game_arg + " does not exist or is not a folder");
    return kExitUsage;
  }
  auto listed = read_list(*list_arg);
  if (!listed) {
    report_error(listed.error());
    return kExitFailed;
  }
  std::set<std::string> ignore;
  // Normalized like the list's names so that a backslash spelling also matches the walk. An
  // ignored name covers one exact file, not a folder, and affects extras only; a listed file is
  // still checked.
  for (const auto& i : opt.all("ignore")) {
    if (auto n = normalize_name(i)) ignore.insert(*n);
  }

  std::uint64_t total = 0;
  for (const auto& l : *listed) total += l.size;
  std::vector<std::string> missing, changed, extra;
  std::set<std::string> names;
  {
    ProgressBar bar("verify", total);
    for (const auto& l : *listed) {
      // Recorded before the file is examined, so a changed or unreadable file is not reported
      // again as extra.
      names.insert(l.rel);
      bar.set_note(l.rel);
      const fs::path p = game / fs::path(l.rel);
      // A folder standing where a file is expected also counts as missing.
      if (!fs::is_regular_file(p, ec)) {
        missing.push_back(l.rel);
        // The bytes of a missing file count as done, since the total includes them.
        bar.advance(l.size);
        continue;
      }
      const auto facts = scan_file(p, &ProgressBar::on_bytes, &bar);
      if (!facts) {
        // A file that exists but cannot be read is listed as changed with the reason, and the
        // check goes on with the next one.
        changed.push_back(l.rel + " (" + facts.error() + ")");
        continue;
      }
      // Only the first difference is reported, from size to CRC-32 to SHA-256. The last needs
      // another read of the file, so it runs only when the cheaper comparisons agree.
      if (facts->size != l.size) {
        changed.push_back(l.rel + " (size " + std::to_string(facts->size) + ", listed " +
                          std::to_string(l.size) + ")");
      } else if (l.crc && facts->crc32 != *l.crc) {
        changed.push_back(l.rel + " (crc32 " + hex8(facts->crc32) + ", listed " + hex8(*l.crc) + ")");
      } else if (l.sha256 && launcher::release::sha256_of_file(p) != l.sha256) {
        changed.push_back(l.rel + " (sha256 differs from the list)");
      }
    }
  }
  for (auto it = fs::recursive_directory_iterator(game, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Folders are not reported themselves, so an empty one is never extra.
    if (it->is_directory(ec)) continue;
    // Generic form uses "/", the separator in `names`, `ignore` and launcher_owned.
    const std::string rel = it->path().lexically_relative(game).generic_string();
    if (names.count(rel) || ignore.count(rel) || launcher_owned(rel)) continue;
    extra.push_back(rel);
  }
  // The walk's order is unspecified, so sorting keeps the output the same between runs; missing
  // and changed files stay in list order.
  std::sort(extra.begin(), extra.end());

  for (const auto& m : missing) std::printf("missing: %s\n", m.c_str());
  for (const auto& c : changed) std::printf("changed: %s\n", c.c_str());
  for (const auto& e : extra) std::printf("extra: %s\n", e.c_str());
  const std::size_t differ = missing.size() + changed.size() + extra.size();
  if (differ == 0) {
    std::printf("all %zu files match (%s checked)\n", listed->size(), human_bytes(total).c_str());
    return kExitOk;
  }
  std::printf("%zu missing, %zu changed, %zu extra (of %zu listed files)\n", missing.size(), changed.size(),
              extra.size(), listed->size());
  return kExitDiffers;
}

}  // namespace publish
