// Signed releases against the real launcher: the variant built with the old
// and the new release key runs as a child process against a loopback tenant
// that serves a release record, the file list, the updater answer, the packs
// and a launcher package exactly as each case writes them. Every attack row
// starts from a game installed from a good signed release and must end with
// nothing placed, the game folder as it was and the attack named in the
// history (seen here through the telemetry event each refusal sends).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher_sandbox.h"
#include "reliability_tenant.h"
#include "support/scratch.h"
#include "updater/release/record.h"
#include "updater/release/sha256.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable, which TlsRedirector passes on to openssl.
extern char** environ;

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
namespace rel = launcher::release;
using namespace std::chrono_literals;

// Every address a Site publishes starts with this, so packs and packages come from the same
// loopback tenant. It is plain http, which the redirect row depends on.
const std::string kTenantUrl = "http://127.0.0.1:" + std::to_string(RELIABILITY_TENANT_PORT);

std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Padded to eight digits: 0x1a2b becomes 00001a2b.
std::string hex8(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Signs `body` with the PEM key `name` in the build's key folder and returns
// the signature line.
std::string signature_line(const std::string& name, const std::string& body) {
  std::FILE* f = std::fopen((fs::path(SIGNED_KEY_DIR) / (name + ".pem")).c_str(), "rb");
  // EXPECT instead of ASSERT, because ASSERT needs a function returning void. A missing key marks
  // the test failed and yields an empty line, so the record simply lacks that signature.
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // The public half is derived from the private key, so each key needs just one file and the two
  // values in the line belong together.
  rel::PublicKey pub{};
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  const std::string message = rel::signed_message(body);
  rel::Signature sig{};
  std::size_t sig_len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The null digest suits key types such as Ed25519, which do their own hashing and sign in a
  // single call; EVP_DigestSign below therefore gets the whole message at once. sig_len goes in as
  // the buffer's size and comes back as the signature's.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return rel::signature_line(pub, sig);
}

// Overwrites data[pos..pos+4) so that the CRC-32 of the whole becomes
// `target` (the CRC is linear: four free bytes reach any value).
void force_crc(std::string& data, std::size_t pos, std::uint32_t target) {
  // Needs pos + 4 <= data.size(). Whatever stood in those four bytes is lost, so a deliberate
  // change must lie outside them.
  std::uint32_t table[256];
  std::uint32_t rev[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
    // The 256 table entries all differ in their top byte, so that byte alone tells which entry a
    // step used. This is what lets the CRC run backwards.
    rev[c >> 24] = i;
  }
  auto forward = [&](std::uint32_t s, unsigned char b) { return (s >> 8) ^ table[(s ^ b) & 0xFF]; };
  // The register starts as all ones and is inverted at the end; the XOR on target below undoes
  // that inversion. After this loop s is the register just before the four bytes.
  std::uint32_t s = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < pos; ++i) s = forward(s, static_cast<unsigned char>(data[i]));
  // The register wanted after the four bytes, found backwards from the end.
  std::uint32_t t = target ^ 0xFFFFFFFFu;
  // Visits the bytes from the last down to pos + 4: with 500 bytes and pos 250, from 499 to 254. A
  // forward step shifts zeros into the top, so the top byte of t comes from the table entry alone;
  // removing that entry and shifting back restores the earlier register.
  for (std::size_t i = data.size(); i-- > pos + 4;) {
    const std::uint32_t idx = rev[t >> 24];
    t = ((t ^ table[idx]) << 8) | (idx ^ static_cast<unsigned char>(data[i]));
  }
  // Four more steps back, as if the four bytes were zero. t is now the register that would be
  // needed at pos in that case.
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t idx = rev[t >> 24];
    t = ((t ^ table[idx]) << 8) | idx;
  }
  // Feeding four bytes into register s equals feeding four zeros into s XOR those bytes, so the
  // difference between the needed and the actual register is the answer. It is written low byte
  // first, the order in which the CRC consumes it.
  const std::uint32_t bytes = t ^ s;
  for (int k = 0; k < 4; ++k) data[pos + k] = static_cast<char>((bytes >> (8 * k)) & 0xFF);
}

// The same length and CRC-32 as `data`, different content.
std::string forge(const std::string& data) {
  std::string out = data;
  // XOR with a nonzero value is certain to change the byte. The input needs at least 7 bytes: then
  // the four patched bytes at size / 2 fit and do not cover byte 0.
  out[0] = static_cast<char>(out[0] ^ 0x55);
  force_crc(out, out.size() / 2, crc32_of(data));
  return out;
}

struct Release {
  std::map<std::string, std::string> files;  // name -> content
  // One time for the whole release: publish_list() writes it for every file in the list.
  std::uint64_t last_modified = 1'700'000'000;
};

// One site as a tenant would publish it: packs stored (not deflated) so that
// a forged pack has the genuine one's size, the file list with SHA-256
// values, an updater answer and the signed record.
struct Site {
  std::map<std::string, std::string> served;  // path -> bytes
  std::string file_list;
  // The default answer for cases that are not about the launcher itself; none of them publishes a
  // package at this address. record() covers this text too, so a case that changes it must do so
  // before asking for the record.
  std::string updater = "<version>3.1.2</version><url>" + kTenantUrl + "/launcher/none.zip</url>\n";
  // Kept apart from served, so that a row can replace a served pack and still compare it with the
  // real one.
  std::map<std::string, std::string> genuine_packs;

  static std::string pack_path(const std::string& name) { return "/packs/" + name + ".zip"; }

  // May be called again on the same Site: file_list is replaced as a whole and packs of the same
  // name are overwritten. An override changes just the address in the list; the pack is still
  // served under its usual path.
  void publish_list(const Release& r, const std::map<std::string, std::string>& url_override = {}) {
    std::string list = R"({"zip_files": [)";
    bool first = true;
    for (const auto& [name, data] : r.files) {
      const std::string zip = make_zip({{name, data, false, std::nullopt, std::nullopt}});
      genuine_packs[name] = zip;
      served[pack_path(name)] = zip;
      const auto o = url_override.find(name);
      const std::string url = o != url_override.end() ? o->second : kTenantUrl + pack_path(name);
      if (!first) list += ", ";
      first = false;
      // Each entry has two sets of facts: zip_file describes the pack's bytes as downloaded,
      // original_file the content inside. The sizes and digests must not be swapped.
      list += R"({"zip_file": {"url": ")" + url + R"(", "size": )" + std::to_string(zip.size()) +
              R"(, "version": "1", "sha256": ")" + rel::to_hex(rel::sha256_of(zip)) +
              R"("}, "original_file": {"name": ")" + name + R"(", "size": )" + std::to_string(data.size()) +
              R"(, "crc32": ")" + hex8(crc32_of(data)) + R"(", "last_modified": )" +
              std::to_string(r.last_modified) + R"(, "sha256": ")" + rel::to_hex(rel::sha256_of(data)) +
              R"("}})";
    }
    list += "]}\n";
    file_list = list;
  }

  // The record for the current list and answer.
  std::string record(std::uint64_t number, const std::vector<std::string>& keys,
                     std::string tenant = SIGNED_SLUG, std::int64_t expires_in = 7 * 86400) const {
    rel::ReleaseRecord r;
    r.tenant = std::move(tenant);
    r.release = number;
    // Computed with signed numbers so that a negative expires_in gives a time in the past: -7200
    // is two hours ago, the default 604800 is seven days ahead.
    r.expires = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_s()) + expires_in);
    // Taken from the texts as they are now. A change to file_list or updater after this call
    // leaves the record describing the old text, which the mix-and-match row uses on purpose.
    r.filelist = rel::facts_of(file_list);
    r.updater = rel::facts_of(updater);
    std::string text = rel::record_body(r);
    // Copied before any signature is appended, so every key signs the same body and not the lines
    // of the keys before it.
    const std::string body = text;
    for (const auto& k : keys) text += signature_line(k, body);
    return text;
  }
};

// openssl s_server in -HTTP mode: answers "GET /<file>" with the bytes of
// ./<file>, which hold a whole HTTP response (here a redirect). Stopped by
// its process id.
class TlsRedirector {
 public:
  TlsRedirector(const fs::path& dir, const std::string& file, const std::string& location) {
    write_file(dir / file, "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    // A port may be taken, so up to 20 are tried. pid_ stays at -1 until a server runs, and ok()
    // tells whether any try worked.
    for (int tries = 0; tries < 20 && pid_ <= 0; ++tries) {
      // Stays within 40000 to 59999 and depends on the process id, so test processes running side
      // by side tend to start at different ports. Process 1000 tries 47000, then 47131.
      port_ = static_cast<std::uint16_t>(40000 + (::getpid() * 7 + tries * 131) % 20000);
      std::vector<std::string> args = {"openssl", "s_server",
                                       "-quiet",  "-HTTP",
                                       "-accept", "127.0.0.1:" + std::to_string(port_),
                                       "-cert",   std::string(SIGNED_TLS_DIR) + "/server.pem",
                                       "-key",    std::string(SIGNED_TLS_DIR) + "/server.key"};
      std::vector<char*> argv;
      // argv points into the strings of args, so args must not change or go away before the spawn.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      const std::string old_cwd = fs::current_path().string();
      // s_server serves files from its working directory, which the child inherits at the spawn.
      // The change applies to this whole process, so it is undone right after. The certificate and
      // key are opened from the new folder, so SIGNED_TLS_DIR must be an absolute path.
      fs::current_path(dir);
      pid_t pid = 0;
      const int rc = ::posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
      fs::current_path(old_cwd);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) continue;
      pid_ = pid;
      // Covers both a server that ended at once and one that runs without accepting connections;
      // stop() ends the second kind before the next port is tried.
      if (!wait_listening()) {
        stop();
        pid_ = -1;
      }
    }
  }
  ~TlsRedirector() { stop(); }
  TlsRedirector(const TlsRedirector&) = delete;
  TlsRedirector& operator=(const TlsRedirector&) = delete;
  bool ok() const { return pid_ > 0; }
  std::string url(const std::string& file) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }

 private:
  // Tries to connect about every 10 ms, 200 times, so roughly two seconds. The probe closes again
  // without a TLS handshake.
  bool wait_listening() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has collected the process, so its id may be reused; clearing it keeps stop()
        // from signalling a stranger.
        pid_ = -1;
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting after the signal collects the process, so no zombie is left and the port is free
      // again. With pid_ cleared, a second call does nothing.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Every file of the game folder except what the launcher itself keeps there
// and what the stand-in game writes when it starts.
std::map<std::string, std::string> snapshot(const fs::path& game) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(game)) {
    if (!e.is_regular_file()) continue;
    const std::string r = e.path().lexically_relative(game).generic_string();
    // rfind with position 0 asks whether the path starts with the prefix. The paths use forward
    // slashes and are relative to the game folder, so a folder called Data deeper down is still
    // compared.
    if (r.rfind("Data/", 0) == 0 || r.rfind("Logs/", 0) == 0 || r.rfind("_update/", 0) == 0 ||
        r == ".client.lock" || r == "game_started.txt") {
      continue;
    }
    // Whole contents are kept, so comparing two snapshots finds added, missing and changed files,
    // but not a changed time stamp.
    out[r] = read_file(e.path());
  }
  return out;
}

class SignedRelease : public ::testing::Test {
 protected:
  SignedRelease() : tenant_(RELIABILITY_TENANT_PORT, RELIABILITY_SENTRY_PORT), box_(tenant_) {
    // The three releases differ only in duskdata.bin and the time. Its length is 3000 in all of
    // them, so the size cannot tell one release from another.
    v1_.files = {{"velk.dylib", read_file(RELIABILITY_VELK)}, {"duskdata.bin", std::string(3000, '1')}};
    v2_ = v1_;
    v2_.files["duskdata.bin"] = std::string(3000, '2');
    v2_.last_modified = 1'700'000'500;
    v3_ = v1_;
    v3_.files["duskdata.bin"] = std::string(3000, '3');
    v3_.last_modified = 1'700'000'900;
  }

  void serve(const Site& site, const std::string& record) {
    // Each handler owns a copy of its bytes, so the Site may be changed or destroyed after
    // serve(); a change reaches the launcher only through another call.
    auto body_handler = [](std::string body) {
      return [body](const RawRequest&, Connection& c) { c.respond(200, {}, body); };
    };
    tenant_.override_path("/api/client/v3/release", body_handler(record));
    tenant_.override_path("/api/client/v3/filelist", body_handler(site.file_list));
    tenant_.override_path("/api/client/v3/updater", body_handler(site.updater));
    for (const auto& [path, bytes] : site.served) tenant_.override_path(path, body_handler(bytes));
  }

  bool run() {
    const auto r = box_.run_to_end(60s);
    // A refusal is not a failed run: the attack rows also require a normal exit with status 0.
    return r && r->exited && r->exit_status == 0;
  }

  // Installs v1 from a good record with number 5 (the stored floor then).
  void install_v1() {
    Site site;
    site.publish_list(v1_);
    // Number 5 is what the rows build on: 6 is newer and acceptable, 4 is the rollback.
    serve(site, site.record(5, {"old_key"}));
    ASSERT_TRUE(run());
    ASSERT_EQ(read_file(box_.game() / "duskdata.bin"), v1_.files["duskdata.bin"]);
    // Both baselines are taken after the good run, so its own files and events do not count for
    // the attack that follows.
    installed_ = snapshot(box_.game());
    events_before_ = tenant_.sentry_requests().size();
  }

  // True when a telemetry event sent since install_v1 holds every needle.
  bool reported(const std::vector<std::string>& needles) const {
    const auto posts = tenant_.sentry_requests();
    for (std::size_t i = events_before_; i < posts.size(); ++i) {
      bool all = true;
      // The needles must all be in the same event; matches spread over several events do not
      // count.
      for (const auto& n : needles) all = all && posts[i].body.find(n) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // Declared before box_ because box_ is built from it; being destroyed in reverse order, the
  // tenant also outlives the sandbox.
  ReliabilityTenant tenant_;
  LauncherSandbox box_;
  Release v1_, v2_, v3_;
  std::map<std::string, std::string> installed_;
  std::size_t events_before_ = 0;
};

// Declared ahead because Attack's function takes a SignedAttack while SignedAttack::table()
// returns Attacks.
class SignedAttack;

struct Attack {
  // More than a label: the test name is made from it and the redirect check compares it, so a
  // changed text must be changed there too.
  const char* name;
  // Prepares the tenant's answers for the attack.
  std::function<void(SignedAttack&, Site&, std::string& record, ScratchDir& scratch,
                     std::unique_ptr<TlsRedirector>& tls)>
      arrange;
  std::vector<std::string> named;  // texts the refusal's event must hold
};

// The parameter is a row's index in table().
class SignedAttack : public SignedRelease, public ::testing::WithParamInterface<int> {
 public:
  static std::vector<Attack> table();
  // A friend's window onto the fixture for the table's lambdas.
  Release& v1() { return v1_; }
  Release& v2() { return v2_; }
  Release& v3() { return v3_; }
  ReliabilityTenant& tenant() { return tenant_; }
  LauncherSandbox& box() { return box_; }
};

// The rows are built so that one thing is wrong at a time. Unless the record itself is the
// subject, it has number 6, the accepted key and the right tenant, so the refusal can come only
// from what the row changes. Where a signed text is altered before record() is called, its
// signature still fits; altered after, it does not.
std::vector<Attack> SignedAttack::table() {
  using S = SignedAttack;
  return {
      {"pack with the same size and CRC-32",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         record = site.record(6, {"old_key"});
         const std::string genuine = site.genuine_packs["duskdata.bin"];
         const std::string data = t.v2().files["duskdata.bin"];
         std::string evil = data;
         // Byte 10 changes and bytes 100 to 103 repair the CRC, so the two do not overlap.
         evil[10] = 'X';
         force_crc(evil, 100, crc32_of(data));
         std::string zip = make_zip({{"duskdata.bin", evil, false, std::nullopt, std::nullopt}});
         EXPECT_EQ(zip.size(), genuine.size());
         EXPECT_EQ(crc32_of(evil), crc32_of(data));
         // Replaced after signing: list and record stay genuine and still describe the real pack.
         // Size and CRC-32 agree with the forged one, which leaves SHA-256 to tell them apart.
         site.served[Site::pack_path("duskdata.bin")] = zip;
       },
       {"DOWNLOAD_FAILED_duskdata.bin", "SHA-256"}},
      {"launcher package with the same size and CRC-32",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         const std::string client = "#!/bin/sh\necho genuine new launcher > \"$(dirname \"$0\")/new.txt\"\n";
         const std::string package = make_zip({{"client", client, false, std::nullopt, std::nullopt}});
         std::string evil = client;
         // Index 12 is the h of echo, after the 10 bytes of the first line; the repair goes to
         // bytes 30 to 33, inside the word launcher.
         evil[12] = 'X';
         force_crc(evil, 30, crc32_of(client));
         site.served["/launcher/client.zip"] =
             make_zip({{"client", evil, false, std::nullopt, std::nullopt}});
         // All values describe the genuine program: size and crc32 the client inside, sha256 the
         // whole package.
         site.updater =
             "<update><version>3.2</version><url>" + kTenantUrl + "/launcher/client.zip</url><size>" +
             std::to_string(client.size()) + "</size><crc32>" + hex8(crc32_of(client)) + "</crc32><sha256>" +
             rel::to_hex(rel::sha256_of(package)) + "</sha256><mandatory>true</mandatory></update>\n";
         // The game update still runs after the refused launcher: the list
         // stays the installed release's, so only the launcher is at stake.
         site.publish_list(t.v1());
         record = site.record(6, {"old_key"});
       },
       {"SELF_UPDATE_REJECTED", "SHA-256"}},
      {"older signed record (rollback)",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         // Correctly signed and unexpired; only its number is below the 5 that install_v1() left
         // behind.
         record = site.record(4, {"old_key"});
       },
       {"RELEASE_REJECTED", "(4 < 5)"}},
      {"expired record",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         record = site.record(6, {"old_key"}, SIGNED_SLUG, -2 * 3600);
       },
       {"RELEASE_REJECTED", "süresi dolmuş"}},
      {"another tenant's record",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         // Picks whichever of the two names is not this build's own, so the row works for either
         // build.
         record = site.record(6, {"old_key"}, std::string(SIGNED_SLUG) == "amber" ? "birch" : "amber");
       },
       {"RELEASE_REJECTED", "başka bir sunucuya ait"}},
      {"record signed by an unknown key",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         record = site.record(6, {"stranger_key"});
       },
       {"RELEASE_REJECTED", "imzası geçersiz"}},
      {"file list of another release (mix-and-match)",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         record = site.record(6, {"old_key"});
         // The second call comes after signing, so the tenant serves v3's list and packs next to a
         // record made for v2's list.
         site.publish_list(t.v3());
       },
       {"FILELIST_REJECTED", "imzalı sürüm kaydıyla uyuşmuyor"}},
      {"endless record",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         // Not a record but a marker: it makes the test skip serve(), which would replace the
         // handler set here.
         record = "endless";
         t.tenant().override_path("/api/client/v3/release", [](const RawRequest&, Connection& c) {
           // No Content-Length is sent, so the body lasts until the connection closes.
           if (!c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
           const std::string chunk(64 * 1024, 'A');
           // The loop is bounded at 100,000 chunks of 64 KiB, about 6.5 GB. It normally ends
           // earlier, when the launcher hangs up and write() fails or the tenant is stopping.
           for (int i = 0; i < 100'000 && !c.stopping(); ++i) {
             if (!c.write(chunk)) return;
           }
         });
       },
       {"RELEASE_REJECTED", "okunamadı veya bozuk"}},
      {"signed list without pack digests",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         site.publish_list(t.v2());
         std::string& list = site.file_list;
         // The pattern is 13 characters long, so the search for the closing quote starts at the
         // digest's first digit and the erase takes that quote along. Both the pack and the file
         // digests go. This happens before signing, so the record matches the stripped list.
         for (std::size_t at; (at = list.find(R"(, "sha256": ")")) != std::string::npos;)
           list.erase(at, list.find('"', at + 13) + 1 - at);
         record = site.record(6, {"old_key"});
       },
       {"FILELIST_REJECTED", "paket SHA-256 değeri yok"}},
      {"signed offer without a package digest",
       [](S& t, Site& site, std::string& record, ScratchDir&, std::unique_ptr<TlsRedirector>&) {
         const std::string client = "#!/bin/sh\necho new > \"$(dirname \"$0\")/new.txt\"\n";
         site.served["/launcher/client.zip"] =
             make_zip({{"client", client, false, std::nullopt, std::nullopt}});
         // Leaves out size, crc32 and sha256 but is signed as it stands, so the record is valid
         // and the missing digest is the reason to refuse.
         site.updater = "<update><version>3.2</version><url>" + kTenantUrl +
                        "/launcher/client.zip</url><mandatory>true</mandatory></update>\n";
         site.publish_list(t.v1());
         record = site.record(6, {"old_key"});
       },
       {"UPDATER_REJECTED", "paket SHA-256 değeri yok"}},
      {"redirect from https to http",
       [](S& t, Site& site, std::string& record, ScratchDir& scratch, std::unique_ptr<TlsRedirector>& tls) {
         // s_server treats the query as part of the file name, so the file is created with ?v=1
         // although the address in the list has none. The redirect leads to the genuine v2 pack,
         // so following it would succeed; just the scheme is wrong.
         tls = std::make_unique<TlsRedirector>(scratch.path(), "duskdata.bin.zip?v=1",
                                               kTenantUrl + Site::pack_path("duskdata.bin"));
         ASSERT_TRUE(tls->ok());
         site.publish_list(t.v2(), {{"duskdata.bin", tls->url("duskdata.bin.zip")}});
         record = site.record(6, {"old_key"});
       },
       {"DOWNLOAD_FAILED_duskdata.bin", "https"}},
  };
}

TEST_P(SignedAttack, EndsWithNothingPlacedAndTheAttackNamed) {
  const Attack attack = table()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(attack.name);
  install_v1();
  const std::string exe_before = read_file(box_.exe());
  Site site;
  std::string record;
  // Declared before tls, so the redirector is stopped before the folder it serves from is removed.
  ScratchDir scratch;
  std::unique_ptr<TlsRedirector> tls;
  attack.arrange(*this, site, record, scratch, tls);
  if (record != "endless") {
    serve(site, record);
  } else {
    // The record's handler comes from the row itself and the updater answer is still the one from
    // install_v1(); only the list is new.
    tenant_.override_path(
        "/api/client/v3/filelist",
        [body = site.file_list](const RawRequest&, Connection& c) { c.respond(200, {}, body); });
  }
  // install_v1() fetched the same pack path legitimately, so the redirect check looks only at
  // requests after this point.
  const std::size_t requests_before = tenant_.tenant_requests().size();
  ASSERT_TRUE(run());
  EXPECT_EQ(snapshot(box_.game()), installed_);
  EXPECT_EQ(read_file(box_.exe()), exe_before);
  EXPECT_FALSE(fs::exists(box_.game() / "new.txt"));
  EXPECT_TRUE(reported(attack.named)) << attack.name;
  if (std::string(attack.name) == "redirect from https to http") {
    // The plain-http address was never asked for.
    const auto all = tenant_.tenant_requests();
    for (std::size_t i = requests_before; i < all.size(); ++i)
      EXPECT_NE(all[i].path(), Site::pack_path("duskdata.bin"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignedAttack, ::testing::Range(0, static_cast<int>(SignedAttack::table().size())),
    [](const ::testing::TestParamInfo<int>& row) {
      // Test names may hold letters, digits and underscores only. Other characters become one
      // underscore per run, and those at the end are dropped: "older signed record (rollback)"
      // becomes older_signed_record_rollback.
      std::string name;
      for (const char c : std::string(SignedAttack::table()[static_cast<std::size_t>(row.param)].name)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
          name += c;
        } else if (!name.empty() && name.back() != '_') {
          name += '_';
        }
      }
      while (!name.empty() && name.back() == '_') name.pop_back();
      return name;
    });

TEST_F(SignedRelease, RotationAcceptsTheOldAndTheNewKey) {
  install_v1();  // signed with the old key
  Site site;
  site.publish_list(v2_);
  // The stored state comes from a release signed with the old key, so this shows that the
  // installed game moves on when only the new key signs. The numbers rise from 5 to 6 to 7, as an
  // equal or lower one would mix the rollback rule into the test.
  serve(site, site.record(6, {"new_key"}));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(box_.game() / "duskdata.bin"), v2_.files["duskdata.bin"]);
  // Both signatures on one record (the changeover) are accepted as well.
  site.publish_list(v3_);
  serve(site, site.record(7, {"old_key", "new_key"}));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(box_.game() / "duskdata.bin"), v3_.files["duskdata.bin"]);
  // The number of the last accepted record, kept as text with a newline; the next run compares
  // against it.
  EXPECT_EQ(read_file(box_.game() / "Data" / "Launcher" / "release"), "7\n");
}

TEST_F(SignedRelease, UnsignedBuildIgnoresRecordAndDigests) {
  // Removed first because copy_file without options fails when the target exists. The copy then
  // gets execute permission explicitly.
  fs::remove(box_.exe());
  fs::copy_file(UNSIGNED_VARIANT_EXE, box_.exe());
  fs::permissions(box_.exe(), fs::perms(0755));
  Site site;
  site.publish_list(v2_);
  // Digests that match nothing and no record at all: a build without keys
  // looks at neither.
  std::string list = site.file_list;
  // The pattern is 11 characters long, so at + 11 is the digest's first digit. It becomes 0, or 1
  // if it was 0 already, so each digest is certain to be wrong while keeping its length.
  for (std::size_t at = 0; (at = list.find("\"sha256\": \"", at)) != std::string::npos; at += 11)
    list[at + 11] = list[at + 11] == '0' ? '1' : '0';
  site.file_list = list;
  serve(site, "");
  tenant_.fail_path("/api/client/v3/release", 404);
  tenant_.override_path("/api/client/v3/release", {});
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(box_.game() / "duskdata.bin"), v2_.files["duskdata.bin"]);
  // install_v1() is not used here, so the log holds only the unsigned build's requests and every
  // one of them can be checked.
  for (const auto& r : tenant_.tenant_requests()) EXPECT_NE(r.path(), "/api/client/v3/release");
}

TEST(SignedReleaseForge, ForgedBytesKeepLengthAndCrc) {
  const std::string data(500, 'q');
  const std::string evil = forge(data);
  // Checked apart from the launcher, because the forged rows prove something only if the CRC
  // really matches. Here the first q (0x71) becomes 0x24 and bytes 250 to 253 repair the CRC.
  EXPECT_NE(evil, data);
  EXPECT_EQ(evil.size(), data.size());
  EXPECT_EQ(crc32_of(evil), crc32_of(data));
}

}  // namespace
}  // namespace launcher::test
