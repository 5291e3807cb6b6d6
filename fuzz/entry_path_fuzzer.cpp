// The path validator on arbitrary names: what it accepts is a plain
// relative path below the game folder, and normalising is idempotent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"
#include "updater/plan.h"

namespace {

// Compares the lengths first, so b[i] stays in range, then folds only A to Z, independent of the
// locale. "_UPDATE" equals "_update"; bytes above 0x7F must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::updater;
  namespace fs = std::filesystem;
  const std::string_view name = launcher::fuzz::as_text(data, size);

  if (auto rel = normalize_rel_path(name)) {
    FUZZ_CHECK(!rel->empty(), "an empty normalised path");
    FUZZ_CHECK(rel->find('\\') == std::string::npos, "a backslash survived");
    FUZZ_CHECK(rel->find(':') == std::string::npos, "a colon survived");
    FUZZ_CHECK(rel->find('\0') == std::string::npos, "a NUL survived");
    // Walks the pieces between slashes. "a//b" gives "a", "" and "b" and fails on the empty one; a
    // leading or trailing slash fails the same way.
    std::string_view rest = *rel;
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view piece = rest.substr(0, slash);
      FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..", "an empty, '.' or '..' piece");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    FUZZ_CHECK(normalize_rel_path(*rel) == rel, "normalising twice changes the path");
  }

  const fs::path game = "/game";
  if (auto checked = check_entry_path(game, name)) {
    FUZZ_CHECK(normalize_rel_path(name) == checked->rel_path, "rel_path differs from the normalised name");
    // Without a slash find gives npos and substr takes the whole path, so a bare "_update" is
    // caught too.
    const std::string first = checked->rel_path.substr(0, checked->rel_path.find('/'));
    // Case is ignored because on a case-insensitive file system "_Update/x" lands in the same
    // folder.
    FUZZ_CHECK(!iequals(first, "_update"), "a name inside the staging folder");
    const fs::path local = checked->local_path.lexically_normal();
    // Compares whole path components, which a string prefix would not: "/game2/x" relative to
    // "/game" is "../game2/x" and fails.
    const fs::path rel = local.lexically_relative(game);
    FUZZ_CHECK(!rel.empty() && *rel.begin() != "..", "a local path outside the game folder");
    FUZZ_CHECK(local == game / fs::path(checked->rel_path).lexically_normal(),
               "local path is not game/rel_path");
  }
  return 0;
}
