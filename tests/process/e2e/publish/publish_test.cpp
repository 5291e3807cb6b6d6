// The publishing tool, run as operators run it (bin/publish), with its output
// read back by the launcher's own readers: the file-list reader and the
// self-update answer reader.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/os.h"
#include "self_update/check.h"
#include "support/scratch.h"
#include "updater/file_list.h"

namespace fs = std::filesystem;
using launcher::test::crc32_of;
using launcher::test::read_file;
using launcher::test::ScratchDir;
using launcher::test::write_file;

namespace {

// Written without a trailing slash, because site_path() cuts this length plus one character to
// reach the path. The packs are read from the scratch folder, so no server has to listen here.
constexpr const char* kBase = "https://127.0.0.1:9443";

// Exit status and standard output of one run. The default of -1 differs from the statuses 0 to 3
// that the tests compare with.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the built tool to its end. A failed start is recorded as a non-fatal failure, so the caller
// still gets a result and has to check the status itself.
ToolRun publish(const std::vector<std::string>& args) {
  const auto r = launcher::platform::run_process(launcher::test::bin_dir() / "publish", args);
  EXPECT_TRUE(r.started);
  return {r.exit_status, r.standard_output};
}

// Takes seconds since the Unix epoch. The conversion through file_clock is needed because
// last_write_time() takes file-clock times, and that clock's epoch may differ from the system
// clock's.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// A small build: nested folders, a non-ASCII name with a space, an empty
// file and a compressible one.
std::map<std::string, std::string> sample_build(const fs::path& dir) {
  // The first literal is split after \x7f because a hex escape takes every hex digit that follows,
  // and the E of "ELF" is one. The explicit length is 17: one byte plus the 16 characters of "ELF
  // fake library".
  std::map<std::string, std::string> files = {
      {"velk.dylib", std::string("\x7f"
                                 "ELF fake library",
                                 17)},
      {"duskdata.bin", std::string(70000, 'd')},
      {"maps/zone 1/ağaç.map", "tree map"},
      {"empty.cfg", ""},
  };
  // Fixed times that rise by one second in the map's sorted order: duskdata.bin gets 1700000000,
  // empty.cfg 1700000001, and velk.dylib, the last, 1700000003. Two sites made from the same build
  // therefore see the same times.
  std::int64_t t = 1700000000;
  for (const auto& [rel, data] : files) {
    write_file(dir / rel, data);
    set_mtime(dir / rel, t++);
  }
  return files;
}

// `names` covers the whole archive, while crc, size and data describe entry 0 only. Tests compare
// `names` with a one-element list, which also proves that there is no second entry.
struct ZipFacts {
  std::vector<std::string> names;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::string data;
};

// Returns empty facts instead of failing when the archive can't be opened. The caller's comparison
// of `names` then reports the problem, so that comparison must stay even where the data is checked
// too.
ZipFacts read_zip(const fs::path& p) {
  ZipFacts f;
  int e = 0;
  // ZIP_CHECKCONS asks libzip for extra consistency checks on opening, so an archive whose headers
  // contradict each other also ends up as empty facts.
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &e);
  if (z == nullptr) return f;
  const auto n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) f.names.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  zip_stat_t st;
  if (n > 0 && zip_stat_index(z, 0, 0, &st) == 0) {
    f.crc = st.crc;
    f.size = st.size;
    if (zip_file_t* zf = zip_fopen_index(z, 0, 0)) {
      // The buffer first gets the uncompressed size, then shrinks to what was really read. A read
      // error (negative result) leaves it empty, and a short read leaves it short, so both show up
      // as a content mismatch.
      f.data.resize(st.size);
      const auto got = zip_fread(zf, f.data.data(), st.size);
      f.data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
      zip_fclose(zf);
    }
  }
  // Frees the handle without writing anything back, which is all a read-only archive needs.
  zip_discard(z);
  return f;
}

// Site path of a list URL: the base stripped, "?v=" dropped, %XX decoded.
fs::path site_path(const fs::path& site, std::string url) {
  // The extra 1 removes the slash after the host. With it left in, the path would be absolute and
  // `site / decoded` would drop the site folder altogether. Example: kBase +
  // "/packs/a%20b.zip?v=1" becomes site/packs/a b.zip.
  url = url.substr(std::string(kBase).size() + 1);
  url = url.substr(0, url.find('?'));
  std::string decoded;
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Decodes byte by byte, so a multi-byte UTF-8 letter comes back from several escapes: "%C4%9F"
    // gives the two bytes of "ğ". The bound makes sure that both digits exist; a percent sign too
    // near the end is copied as it is.
    if (url[i] == '%' && i + 2 < url.size()) {
      decoded += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += url[i];
    }
  }
  return site / decoded;
}

// Keys are full paths that include `dir`, so snapshots of one folder compare directly, while two
// different folders need their paths made relative first. Folders themselves are left out, so an
// empty one goes unnoticed.
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path()] = read_file(e.path());
  }
  return out;
}

TEST(Publish, GameSiteReadsBackThroughTheLaunchersReader) {
  ScratchDir dir;
  const auto files = sample_build(dir / "build");
  // The base is given with a trailing slash here and without one elsewhere. The URL check below
  // expects exactly one slash before "packs" in either case.
  const ToolRun r = publish({"game", "--build", (dir / "build").string(), "--out", (dir / "site").string(),
                             "--base-url", std::string(kBase) + "/"});
  ASSERT_EQ(r.status, 0) << r.out;

  auto list = launcher::updater::parse_file_list(read_file(dir / "site/api/client/v3/filelist"));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), files.size());
  for (const auto& e : *list) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(files.count(e.name));
    const std::string& data = files.at(e.name);
    EXPECT_EQ(e.file_size, data.size());
    ASSERT_TRUE(e.crc32.has_value());
    EXPECT_EQ(*e.crc32, crc32_of(data));
    EXPECT_GE(e.last_modified, 1700000000u);
    // rfind() with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(e.url.rfind(std::string(kBase) + "/packs/", 0), 0u) << e.url;
    const fs::path pack = site_path(dir / "site", e.url);
    ASSERT_TRUE(fs::is_regular_file(pack)) << pack;
    // pack_size is the size of the zip on disk, whereas file_size is that of the unpacked content.
    // For the empty file the first is above zero and the second is zero.
    EXPECT_EQ(e.pack_size, fs::file_size(pack));
    const ZipFacts z = read_zip(pack);
    EXPECT_EQ(z.names, std::vector<std::string>{e.name});
    EXPECT_EQ(z.crc, *e.crc32);
    EXPECT_EQ(z.size, e.file_size);
    EXPECT_EQ(z.data, data);
  }
}

TEST(Publish, RepublishRewritesOnlyTheChangedPack) {
  ScratchDir dir;
  sample_build(dir / "build");
  const std::vector<std::string> args = {
      "game", "--build", (dir / "build").string(), "--out", (dir / "site").string(), "--base-url", kBase};
  ASSERT_EQ(publish(args).status, 0);
  const auto before = snapshot(dir / "site");
  // Write times are kept besides the contents because a pack rewritten with identical bytes would
  // pass a content comparison.
  std::map<fs::path, fs::file_time_type> times;
  for (const auto& [p, data] : before) times[p] = fs::last_write_time(p);

  // Same size, new content and time: only the content-derived label tells.
  write_file(dir / "build/duskdata.bin", std::string(69999, 'd') + "e");
  set_mtime(dir / "build/duskdata.bin", 1710000000);
  const ToolRun r = publish(args);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("1 packs written"), std::string::npos) << r.out;
  const auto after = snapshot(dir / "site");

  // Collects paths that did not exist before. The file list is replaced under its old path and so
  // does not count; the changed pack must appear under a new path, next to the old one.
  std::vector<fs::path> added;
  for (const auto& [p, data] : after) {
    if (!before.count(p)) added.push_back(p);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].string().find("duskdata.bin.zip"), std::string::npos);
  for (const auto& [p, data] : before) {
    // The file list has to change, since it now names another pack. Everything else from the first
    // run must keep both bytes and write time.
    if (p.filename() == "filelist") continue;
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(after.count(p));  // the old pack stays for clients holding the old list
    EXPECT_EQ(after.at(p), data);
    EXPECT_EQ(fs::last_write_time(p), times[p]);
  }

  // A fresh site from the same build is byte for byte the same.
  ASSERT_EQ(publish({"game", "--build", (dir / "build").string(), "--out", (dir / "site2").string(),
                     "--base-url", kBase})
                .status,
            0);
  for (const auto& [p, data] : snapshot(dir / "site2")) {
    // Maps site2/x to site/x. The comparison runs from the fresh site only, because the first site
    // still holds the superseded pack, which has no twin.
    const fs::path twin = dir / "site" / p.lexically_relative(dir / "site2");
    EXPECT_EQ(read_file(twin), data) << p;
  }

  // --prune drops the pack the list no longer names.
  auto prune_args = args;
  // The build is unchanged since the last run, so exactly one file may go: the superseded
  // duskdata.bin pack.
  prune_args.push_back("--prune");
  ASSERT_EQ(publish(prune_args).status, 0);
  const auto pruned = snapshot(dir / "site");
  EXPECT_EQ(pruned.size(), after.size() - 1);
}

// Each case spoils an otherwise valid build or argument list and names the expected exit status: 3
// when the build's content is refused, 2 when an argument is.
TEST(Publish, RefusesWhatTheLauncherWouldRefuse) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& build, const fs::path& outside);
    std::vector<std::string> extra_args;
    int status;
  };
  // The case-only entry adds sub/OK.bin beside the sub/ok.bin that the loop creates, so the
  // scratch folder must be on a case-sensitive file system for both to exist.
  const std::vector<Case> cases = {
      {"link outside the build",
       [](const fs::path& b, const fs::path& o) { fs::create_symlink(o / "secret", b / "leak"); },
       {},
       3},
      {"link to a folder inside",
       [](const fs::path& b, const fs::path&) { fs::create_directory_symlink(b / "sub", b / "sublink"); },
       {},
       3},
      {"staging folder name",
       [](const fs::path& b, const fs::path&) { write_file(b / "_UPDATE/x", "x"); },
       {},
       3},
      {"colon in a name", [](const fs::path& b, const fs::path&) { write_file(b / "c:d", "x"); }, {}, 3},
      {"backslash in a name", [](const fs::path& b, const fs::path&) { write_file(b / "a\\b", "x"); }, {}, 3},
      {"names differing in case only",
       [](const fs::path& b, const fs::path&) { write_file(b / "sub/OK.bin", "x"); },
       {},
       3},
      {"plain http base", [](const fs::path&, const fs::path&) {}, {"--base-url", "http://127.0.0.1"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps one case's links and odd names out of the next.
    ScratchDir dir;
    write_file(dir / "outside/secret", "secret");
    write_file(dir / "build/sub/ok.bin", "ok");
    c.make(dir / "build", dir / "outside");
    std::vector<std::string> args = {"game", "--build", (dir / "build").string(), "--out",
                                     (dir / "site").string()};
    // A case's own arguments replace the default base URL rather than follow it, so --base-url is
    // passed once and the http case is judged on its own value.
    if (c.extra_args.empty()) {
      args.insert(args.end(), {"--base-url", kBase});
    } else {
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    }
    EXPECT_EQ(publish(args).status, c.status);
    // A refusal must come before the first write: neither the list nor the pack folder may exist,
    // not even for the files that were fine.
    EXPECT_FALSE(fs::exists(dir / "site/api/client/v3/filelist"));
    EXPECT_FALSE(fs::exists(dir / "site/packs"));
  }
}

TEST(Publish, VerifyListsMissingChangedAndExtraFiles) {
  ScratchDir dir;
  sample_build(dir / "build");
  ASSERT_EQ(publish({"game", "--build", (dir / "build").string(), "--out", (dir / "site").string(),
                     "--base-url", kBase})
                .status,
            0);
  // Copied straight after publishing, so the game folder starts out equal to the list and every
  // later finding comes from a change made below.
  fs::copy(dir / "build", dir / "game", fs::copy_options::recursive);
  // The launcher's own files are not extra.
  write_file(dir / "game/.client.lock", "");
  write_file(dir / "game/_update/x.zip.part", "partial");
  write_file(dir / "game/Data/Launcher/appearance.json", "{}");
  write_file(dir / "game/client", "launcher");
  // Of the four launcher files added above, only "client" is named here. The tool has to recognise
  // the lock file, the staging folder and Data/Launcher by itself.
  const std::vector<std::string> verify = {
      "verify",   "--list", (dir / "site/api/client/v3/filelist").string(), "--game", (dir / "game").string(),
      "--ignore", "client"};
  ToolRun r = publish(verify);
  EXPECT_EQ(r.status, 0) << r.out;

  fs::remove(dir / "game/empty.cfg");
  write_file(dir / "game/duskdata.bin", std::string(69999, 'd') + "x");  // same size, other content
  write_file(dir / "game/maps/notes.txt", "extra");
  r = publish(verify);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("missing: empty.cfg\n"), std::string::npos) << r.out;
  // The content was swapped at an equal size (69999 + 1 = 70000 bytes), so the checksum has to
  // expose it, and the message has to say so.
  EXPECT_NE(r.out.find("changed: duskdata.bin (crc32 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("extra: maps/notes.txt\n"), std::string::npos) << r.out;
  // A broad search on purpose: it catches "client" and ".client.lock" alike. It also means that
  // the output can't print the list's own path, which contains "api/client".
  EXPECT_EQ(r.out.find("client"), std::string::npos) << r.out;
}

TEST(Publish, LauncherAnswerIsReadByTheSelfUpdateCheck) {
  ScratchDir dir;
  // Same split literal as in sample_build(): 1 byte plus 26 characters gives 27.
  const std::string exe = std::string(
      "\x7f"
      "ELF new launcher & <stuff>",
      27);
  write_file(dir / "client", exe);
  // 3.1.10 against a running 3.1.2 tells number comparison from text comparison: as text, "3.1.10"
  // sorts before "3.1.2" and no update would be offered.
  const ToolRun r = publish({"launcher", "--exe", (dir / "client").string(), "--version", "3.1.10", "--out",
                             (dir / "site").string(), "--base-url", kBase});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto check =
      launcher::self_update::evaluate_update_answer(read_file(dir / "site/api/client/v3/updater"), "3.1.2");
  // Fatal on purpose, since the offer's fields below are only worth reading when an update is
  // available.
  ASSERT_EQ(check.kind, launcher::self_update::SelfUpdateCheck::Kind::Available) << check.message;
  EXPECT_EQ(check.offer.version_text, "3.1.10");
  EXPECT_FALSE(check.offer.mandatory);
  EXPECT_EQ(check.offer.size, exe.size());
  EXPECT_EQ(check.offer.crc32, crc32_of(exe));
  const ZipFacts z = read_zip(site_path(dir / "site", check.offer.url));
  EXPECT_EQ(z.names, std::vector<std::string>{"client"});
  EXPECT_EQ(z.data, exe);

  // Publishing the version the launchers run switches the offer off.
  ASSERT_EQ(publish({"launcher", "--exe", (dir / "client").string(), "--version", "3.1.2", "--mandatory",
                     "--out", (dir / "site").string(), "--base-url", kBase})
                .status,
            0);
  // The answer was published with --mandatory, yet an equal version must still count as up to
  // date. Otherwise a launcher would be told to install what it already runs.
  EXPECT_EQ(
      launcher::self_update::evaluate_update_answer(read_file(dir / "site/api/client/v3/updater"), "3.1.2")
          .kind,
      launcher::self_update::SelfUpdateCheck::Kind::UpToDate);
  // A version that is not made of plain numbers, such as "v3", must be turned down by the tool.
  EXPECT_NE(publish({"launcher", "--exe", (dir / "client").string(), "--version", "v3", "--out",
                     (dir / "site").string(), "--base-url", kBase})
                .status,
            0);
}

TEST(Publish, BootstrapDocumentAndLogo) {
  ScratchDir dir;
  // The explicit length of 12 is the 8-byte PNG signature plus four filler bytes; there is no real
  // image behind it.
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  write_file(dir / "conf/logo.png", png);
  write_file(dir / "conf/settings.json",
             R"j({"server_name": " Duskmoor Online ", "logo": "logo.png",
                 "colors": {"primary": "#1E90FF", "secondary": "rgb(30, 144, 255)", "accent": "#abc"}})j");
  const ToolRun r = publish({"bootstrap", "--settings", (dir / "conf/settings.json").string(), "--out",
                             (dir / "site").string(), "--base-url", kBase});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto doc = nlohmann::json::parse(read_file(dir / "site/api/bootstrap/v3"));
  // The name is given with spaces around it and must come out trimmed. It also fills the title,
  // which the settings leave out.
  EXPECT_EQ(doc["server"]["name"], "Duskmoor Online");
  EXPECT_EQ(doc["bootstrap"]["title"], "Duskmoor Online");
  EXPECT_EQ(doc["bootstrap"]["logo"], std::string(kBase) + "/tenancy/assets/settings/general/logo.png");
  EXPECT_EQ(doc["bootstrap"]["colors"]["secondary"], "rgb(30, 144, 255)");
  EXPECT_EQ(read_file(dir / "site/tenancy/assets/settings/general/logo.png"), png);

  // The inputs are a colour name, a colour component above 255, a logo that exists but is not an
  // image, a document without server_name and one with the key "colour".
  for (const char* bad : {R"j({"server_name": "x", "colors": {"primary": "dodgerblue"}})j",
                          R"j({"server_name": "x", "colors": {"primary": "rgb(300,0,0)"}})j",
                          R"j({"server_name": "x", "logo": "settings.json"})j", R"j({"title": "no name"})j",
                          R"j({"server_name": "x", "colour": {}})j"}) {
    SCOPED_TRACE(bad);
    write_file(dir / "conf/settings.json", bad);
    // Output goes to a separate folder, because the valid document published above would otherwise
    // make the absence check fail.
    EXPECT_EQ(publish({"bootstrap", "--settings", (dir / "conf/settings.json").string(), "--out",
                       (dir / "bad").string()})
                  .status,
              2);
    EXPECT_FALSE(fs::exists(dir / "bad/api/bootstrap/v3"));
  }
}

// A signed site: keygen (private key 0600, public key printed), game and
// launcher signed, then verify --site as a signed launcher would judge it.
TEST(PublishSigned, KeygenSignVerifyAndRotation) {
  ScratchDir dir;
  sample_build(dir / "build");
  const std::string old_key = (dir / "old.key").string();
  const std::string new_key = (dir / "new.key").string();
  ToolRun k1 = publish({"keygen", "--out", old_key});
  ToolRun k2 = publish({"keygen", "--out", new_key});
  ASSERT_EQ(k1.status, 0);
  ASSERT_EQ(k2.status, 0);
  // Masking with perms::all leaves the nine read, write and execute bits, and the comparison is
  // exact: any access for group or others fails the test.
  EXPECT_EQ(fs::status(old_key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(publish({"keygen", "--out", old_key}).status, 0);  // never overwritten
  // The public key is the first 64 characters of keygen's output; whatever follows, such as a line
  // end, is cut off.
  const std::string old_pub = k1.out.substr(0, 64);
  const std::string new_pub = k2.out.substr(0, 64);
  const std::string site = (dir / "site").string();

  ASSERT_EQ(publish({"game", "--build", (dir / "build").string(), "--out", site, "--base-url", kBase, "--key",
                     old_key, "--tenant", "dahlia"})
                .status,
            0);
  // Signs into the same site after the game, so this is the second signed publish there and the
  // record must say release 2. The publishing tool itself serves as the launcher executable.
  ASSERT_EQ(publish({"launcher", "--exe", (launcher::test::bin_dir() / "publish").string(), "--version",
                     "3.1.3", "--out", site, "--base-url", kBase, "--key", old_key, "--tenant", "dahlia"})
                .status,
            0);
  const std::string record = read_file(dir / "site/api/client/v3/release");
  EXPECT_NE(record.find("\nrelease 2\n"), std::string::npos) << record;
  EXPECT_NE(read_file(dir / "site/api/client/v3/updater").find("<sha256>"), std::string::npos);

  // --key changes meaning with the command: signing takes the path of a private key file, verify
  // takes the public key as text.
  ToolRun ok = publish({"verify", "--site", site, "--key", old_pub, "--tenant", "dahlia"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(publish({"verify", "--site", site, "--key", new_pub, "--tenant", "dahlia"}).status, 1);
  // The right key with another tenant's name must fail too, so a signed site can't pass for a
  // different tenant.
  EXPECT_EQ(publish({"verify", "--site", site, "--key", old_pub, "--tenant", "amber"}).status, 1);

  // Rotation: both keys sign; a launcher with either key accepts.
  ASSERT_EQ(publish({"sign", "--out", site, "--key", old_key, "--key", new_key, "--tenant", "dahlia"}).status,
            0);
  EXPECT_EQ(publish({"verify", "--site", site, "--key", new_pub, "--tenant", "dahlia"}).status, 0);
  EXPECT_EQ(publish({"verify", "--site", site, "--key", old_pub, "--tenant", "dahlia"}).status, 0);

  // A pack changed after signing is found.
  for (const auto& e : fs::recursive_directory_iterator(dir / "site/packs")) {
    // The pack is searched for by file name because its folder is not known here. If none matched,
    // nothing would be altered and the expected status 1 below would fail the test.
    if (e.is_regular_file() && e.path().filename() == "duskdata.bin.zip") {
      std::string zip = read_file(e.path());
      // Flips the lowest bit of the middle byte. The size stays the same, so a size check alone
      // would miss the change.
      zip[zip.size() / 2] = static_cast<char>(zip[zip.size() / 2] ^ 1);
      write_file(e.path(), zip);
    }
  }
  ToolRun bad = publish({"verify", "--site", site, "--key", new_pub, "--tenant", "dahlia"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("duskdata.bin.zip does not match its sha256"), std::string::npos) << bad.out;
}

}  // namespace
