// `publish game`: one ZIP pack per game file and the file list that names
// them. A pack lives at packs/<version label>/<relative path>.zip, and the
// label is derived from the file's content (CRC-32, size, modification time),
// so a changed file gets a new pack address (and the launcher new staging
// names) while unchanged files keep theirs. Packs that already hold the right
// content are left untouched, which keeps their bytes and their
// Last-Modified; new packs are deterministic (fixed DOS time, fixed
// attributes, no varying extra fields). The file list is written last and
// atomically, so a client never sees a list that names a pack not yet there.
//
// Relies on: site.h for the path rules, packing and escaping.
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/text.h"
#include "signing.h"
#include "site.h"
#include "updater/release/sha256.h"

namespace publish {
namespace {

// Turns a build folder into packs plus one JSON list, in stages that each need the one before.
// run_game checks every option and loads the signing keys first, then collect walks the folder and
// returns either a sorted vector of GameFile or one message holding all the problems. The main
// loop fills the remaining fields of those same records in place, writing or keeping a pack for
// each. The list is then built from the finished records, the release record is signed over the
// list on disk, and pruning comes last, when nothing current names the old packs any more.
constexpr const char* kHelp =
    "usage: publish game --build <game folder> --out <site> --base-url <https://host[:port]>\n"
    "                    [--version-label auto|<label>] [--prune]\n"
    "                    [--key <private key> [--key <second key>] --tenant <slug> [--expires-days <days>]]\n"
    "\n"
    "Packs every file of the game folder into its own ZIP under <site>/packs/ and\n"
    "writes the file list <site>/api/client/v3/filelist. Run it again after the\n"
    "build changed: only the packs of changed files are written.\n"
    "\n"
    "  --version-label auto   per-file label from CRC-32, size and modification time\n"
    "                         (default); any other text (letters, digits, '.', '-', '_')\n"
    "                         is used as the label of every pack\n"
    "  --prune                delete packs that the new list no longer names\n"
    "  --key, --tenant        sign the release: writes <site>/api/client/v3/release\n"
    "                         after the file list (see publish sign --help)\n"
    "\n"
    "Symbolic links are published as the file they point to when that lies inside\n"
    "the build folder; links leading outside it, links to folders and names the\n"
    "launcher refuses ('..', ':', '\\', a first folder named _update) and names\n"
    "that differ only in letter case (one file on a Mac) stop the run before\n"
    "anything is written.\n";

// One record per published file, filled in two steps: collect sets rel and source, the loop in
// run_game sets the rest. Until that loop has passed a record, its label, sizes and digests are
// empty or zero.
struct GameFile {
  std::string rel;  // "/"-separated name in the list and inside the pack
  // Differs from the path behind rel only for links: the name stays the link's own, while time,
  // checksum and content are all read from the target.
  fs::path source;  // the file to read (a link's target)
  std::uint64_t mtime = 0;
  FileFacts facts;
  std::string version;
  // Unescaped, as on disk; url_path_encode is applied only when the address goes into the list.
  std::string pack_rel;  // path of the pack inside the site
  std::uint64_t pack_size = 0;
  // Digest of the ZIP itself, which verify_site compares with the pack on disk; file_sha256 below
  // covers the unpacked content.
  std::string pack_sha256;
  std::string file_sha256;
};

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 100 || label == "." || label == "..") return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Needs facts and mtime to be set already. CRC-32 0x1a2b, size 4096 and time 1700000000 give
// "00001a2b-1000-6553f100".
std::string derived_label(const GameFile& f) {
  // The longest result is 8 + 1 + 16 + 1 + 16 = 42 characters and the terminator, so nothing is
  // cut off.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-%llx-%llx", f.facts.crc32,
                static_cast<unsigned long long>(f.facts.size), static_cast<unsigned long long>(f.mtime));
  return buf;
}

// Collects the build's files, or every problem found (nothing is written
// when there is one).
Res<std::vector<GameFile>> collect(const fs::path& build) {
  std::vector<GameFile> files;
  std::vector<std::string> problems;
  std::error_code ec;
  fs::recursive_directory_iterator it(build, fs::directory_options::none, ec);
  if (ec) return err("cannot list " + build.string() + ": " + error_text(ec));
  // The walk doesn't descend into linked folders, because the options don't ask for it; such links
  // reach the link branch below and are reported there.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return err("cannot list " + build.string() + ": " + error_text(ec));
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(build).generic_string();
    // symlink_status describes the link itself. Plain status would follow it, and the link branch
    // below would never be taken.
    const auto st = it->symlink_status(ec);
    if (ec) {
      problems.push_back(rel + ": " + error_text(ec));
      continue;
    }
    if (fs::is_directory(st)) continue;
    GameFile f;
    f.rel = rel;
    f.source = p;
    if (fs::is_symlink(st)) {
      const fs::path target = fs::canonical(p, ec);
      if (ec) {
        problems.push_back(rel + ": broken symbolic link");
        continue;
      }
      // The target is canonical, and so is build as run_game passes it, so this compares real
      // locations and also catches a link that leaves the folder through a second link.
      if (!is_within(target, build)) {
        problems.push_back(rel + ": symbolic link to " + target.string() + ", outside the build folder");
        continue;
      }
      if (fs::is_directory(target)) {
        problems.push_back(rel + ": symbolic link to a folder (copy the folder instead)");
        continue;
      }
      if (!fs::is_regular_file(target)) {
        problems.push_back(rel + ": symbolic link to something that is not a regular file");
        continue;
      }
      f.source = target;
    } else if (!fs::is_regular_file(st)) {
      problems.push_back(rel + ": not a regular file");
      continue;
    }
    // Checked on the published name, not on a link's target, since rel is what ends up in the list
    // and in the pack.
    if (const auto why = name_problem(rel)) {
      problems.push_back(rel + ": " + *why);
      continue;
    }
    files.push_back(std::move(f));
  }
  // macOS volumes usually ignore letter case: two such names would land on
  // one file and replace each other at every start.
  std::map<std::string, std::string> folded;
  // The map goes from the lower-case name to the first spelling met. With "Data/a.pak" stored,
  // "data/A.pak" finds the same key and is reported against it. Names rejected above are not in
  // files and so not compared.
  for (const auto& f : files) {
    const auto [it2, fresh] = folded.emplace(launcher::platform::ascii_lower(f.rel), f.rel);
    if (!fresh) problems.push_back(f.rel + ": differs from " + it2->second + " only in letter case");
  }
  if (!problems.empty()) {
    std::string msg = "the build folder holds files the launcher cannot take:";
    for (const auto& p : problems) msg += "\n  " + p;
    return err(msg);
  }
  // Directory iteration has no defined order; sorting makes the list come out in the same order
  // for the same build.
  std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) { return a.rel < b.rel; });
  return files;
}

// Deletes by best effort: an error ends a walk or skips an entry, and the run still counts as
// successful. The keep set is compared by path text, not by file identity, so its paths must be
// built from the same site prefix as packs_root. Only files are counted in removed, not folders.
void prune_packs(const fs::path& packs_root, const std::set<fs::path>& keep, std::size_t& removed) {
  std::error_code ec;
  if (!fs::is_directory(packs_root, ec)) return;
  // Paths are gathered first and deleted afterwards, so the tree doesn't change under the
  // iterator.
  std::vector<fs::path> stale;
  for (auto it = fs::recursive_directory_iterator(packs_root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !keep.count(it->path())) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    if (fs::remove(p, ec)) ++removed;
  }
  // Empty folders left behind, deepest first.
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(packs_root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // Sorting through reverse iterators gives descending order, and a folder sorts before its
  // children in ascending order. So packs/v1/data comes before packs/v1 here, and the parent is
  // already empty when its turn comes.
  std::sort(dirs.rbegin(), dirs.rend());
  for (const auto& d : dirs) {
    // is_empty returns false on error, so a folder that can't be read stays.
    if (fs::is_empty(d, ec)) fs::remove(d, ec);
  }
}

}  // namespace

int run_game(const std::vector<std::string>& args) {
  Options opt;
  std::vector<OptionSpec> spec = {{"build"}, {"out"}, {"base-url"}, {"version-label"}, {"prune", false}};
  for (auto& o : signing_options()) spec.push_back(o);
  if (const auto bad = Options::parse(args, spec, opt)) {
    report_error(*bad + " (see publish game --help)");
    return kExitUsage;
  }
  if (opt.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const auto build_arg = opt.get("build");
  const auto out_arg = opt.get("out");
  const auto base_arg = opt.get("base-url");
  if (!build_arg || !out_arg || !base_arg) {
    report_error("publish game needs --build, --out and --base-url (see publish game --help)");
    return kExitUsage;
  }
  auto base = check_base_url(*base_arg);
  if (!base) {
    report_error(base.error());
    return kExitUsage;
  }
  // Loads the keys as a test, so a wrong key file ends the run here and not after the packs are
  // written.
  auto signer = signer_from(opt);
  if (!signer) {
    report_error(signer.error());
    return kExitUsage;
  }
  const std::string label_opt = opt.get("version-label").value_or("auto");
  if (label_opt != "auto" && !valid_label(label_opt)) {
    report_error("--version-label must be \"auto\" or letters, digits, '.', '-' and '_' (got \"" + label_opt +
                 "\")");
    return kExitUsage;
  }

  std::error_code ec;
  const fs::path build = fs::canonical(*build_arg, ec);
  if (ec || !fs::is_directory(build)) {
    report_error("the build folder " + *build_arg + " does not exist or is not a folder");
    return kExitUsage;
  }
  // weakly_canonical also resolves a path whose last parts don't exist yet, so this can refuse the
  // site before any folder is created. A site inside the build would have its own packs collected
  // as game files on the next run.
  if (const fs::path planned = fs::weakly_canonical(*out_arg, ec); !ec && is_within(planned, build)) {
    report_error("the site folder must not lie inside the build folder");
    return kExitUsage;
  }
  // Runs before create_directories, so a refused build leaves no new site folder behind.
  auto collected = collect(build);
  if (!collected) {
    report_error(collected.error());
    return kExitFailed;
  }
  fs::create_directories(*out_arg, ec);
  const fs::path site = fs::canonical(*out_arg, ec);
  if (ec) {
    report_error("cannot create the site folder " + *out_arg + ": " + error_text(ec));
    return kExitFailed;
  }
  // Asked again now that the folder exists and its path can be resolved in full; the first test is
  // passed over when resolving fails.
  if (is_within(site, build)) {
    report_error("the site folder must not lie inside the build folder");
    return kExitUsage;
  }

  std::vector<GameFile>& files = *collected;
  if (files.empty()) {
    report_error("the build folder " + build.string() + " holds no files");
    return kExitFailed;
  }

  std::uint64_t total = 0;
  for (auto& f : files) {
    std::error_code sec;
    total += fs::file_size(f.source, sec);
  }
  std::size_t written = 0, kept = 0, removed = 0;
  std::uint64_t written_bytes = 0;
  std::set<fs::path> referenced;
  {
    // Each file counts twice, once while it is scanned and once when its pack is settled, so a 10
    // MB file moves the bar by 20 MB. The surrounding block ends the bar's life before the summary
    // is printed.
    ProgressBar bar("publish", total * 2);
    for (auto& f : files) {
      bar.set_note(f.rel);
      auto mtime = mtime_seconds(f.source);
      if (!mtime) {
        report_error(mtime.error());
        return kExitFailed;
      }
      f.mtime = *mtime;
      auto facts = scan_file(f.source, &ProgressBar::on_bytes, &bar);
      if (!facts) {
        report_error(facts.error());
        return kExitFailed;
      }
      f.facts = *facts;
      // Must follow the time and the scan, which derived_label reads. With a fixed label, changed
      // content is written to the same address as before.
      f.version = label_opt == "auto" ? derived_label(f) : label_opt;
      f.pack_rel = std::string(kPacksDir) + "/" + f.version + "/" + f.rel + ".zip";
      const fs::path pack = site / f.pack_rel;
      if (pack_matches(pack, f.rel, f.facts)) {
        ++kept;
      } else {
        // 0100644 is the Unix mode of a regular file with permissions rw-r--r--, so the source
        // file's own permission bits are not passed on.
        if (auto w = write_pack(pack, PackSpec{f.source, f.rel, f.mtime, 0100644}, f.facts); !w) {
          report_error(w.error());
          return kExitFailed;
        }
        ++written;
        written_bytes += f.facts.size;
      }
      // Advances for kept packs too, otherwise the bar would stop short of its total.
      bar.advance(f.facts.size);
      f.pack_size = fs::file_size(pack, ec);
      if (ec) {
        report_error("cannot read the size of " + pack.string() + ": " + error_text(ec));
        return kExitFailed;
      }
      const auto pack_digest = launcher::release::sha256_of_file(pack);
      const auto file_digest = launcher::release::sha256_of_file(f.source);
      if (!pack_digest || !file_digest) {
        report_error("cannot read " + pack.string() + " or " + f.source.string() + " for its SHA-256");
        return kExitFailed;
      }
      f.pack_sha256 = launcher::release::to_hex(*pack_digest);
      f.file_sha256 = launcher::release::to_hex(*file_digest);
      referenced.insert(pack);
    }
  }

  // The ordered JSON type keeps keys in insertion order; together with the sorted files this gives
  // equal text for equal input.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json item;
    item["zip_file"] = {{"url", *base + "/" + url_path_encode(f.pack_rel)},
                        {"size", f.pack_size},
                        {"version", f.version},
                        {"sha256", f.pack_sha256}};
    item["original_file"] = {{"name", f.rel},
                             {"size", f.facts.size},
                             {"crc32", hex8(f.facts.crc32)},
                             {"last_modified", f.mtime},
                             {"sha256", f.file_sha256}};
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json root;
  root["zip_files"] = std::move(items);
  // Every earlier return leaves the previous list in place. Packs finished by then stay on disk,
  // and a later run can keep them if they match.
  if (auto w = write_file_atomic(site / kFileListPath, root.dump(2) + "\n"); !w) {
    report_error(w.error());
    return kExitFailed;
  }
  // signer wraps an optional: errors were handled above, and an empty optional means no --key was
  // given. Signing has to follow the list, because write_release_record reads it back from disk.
  if (*signer) {
    if (auto r = write_release_record(site, **signer); !r) {
      report_error(r.error());
      return kExitFailed;
    }
  }
  // Until the new list is in place the old one still names these packs, so a run that fails
  // earlier deletes nothing.
  if (opt.flag("prune")) prune_packs(site / kPacksDir, referenced, removed);

  std::printf("published %zu files (%s): %zu packs written (%s), %zu unchanged", files.size(),
              human_bytes(total).c_str(), written, human_bytes(written_bytes).c_str(), kept);
  if (opt.flag("prune")) std::printf(", %zu stale packs removed", removed);
  std::printf("\nfile list: %s\n", (site / kFileListPath).string().c_str());
  return kExitOk;
}

}  // namespace publish
