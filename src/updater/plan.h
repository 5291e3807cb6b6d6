// The local check and the update plan: validates each file-list name and
// derives its paths, judges local files by size and modification time, drops
// duplicates, tidies the staging area ("_update") so only useful leftovers
// survive, and primes the transfer counters with work finished earlier.
//
// Relies on: PackEntry (file_list), the ProgressSink for CHECK_FAILED
// reports, fs_retry for deletions. Nothing here follows a symbolic link out
// of the game folder when deleting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/fs_retry.h"
#include "updater/pack_entry.h"
#include "updater_ui/model/progress.h"

namespace launcher::updater {

// Splits at "/" and "\", drops empty and "." pieces; fails on a ".." piece,
// a piece with ":" or a NUL byte, or when nothing is left. Joined with "/".
std::optional<std::string> normalize_rel_path(std::string_view text);

struct EntryPath {
  std::string rel_path;              // normalised, "/"-separated
  std::filesystem::path local_path;  // game_dir joined piece by piece
};

// Server names and names inside ZIP packs: fails for blank names, names
// starting with "/" or "\", names normalize_rel_path rejects, and names whose
// first piece is "_update" in any ASCII letter case.
std::optional<EntryPath> check_entry_path(const std::filesystem::path& game_dir, std::string_view name);

enum class LocalCheck { Update, Current, Ignore };

// Size and modification time (within 1.0 s) of entry.local_path against the
// list; missing or unreadable for lack of permission → Update.
LocalCheck needs_update(const PackEntry& entry);

struct PlanOptions {
  RetryPolicy retry;  // for the tidy-up's deletions
};

// The entries that need work, in list order (copies of the list's entries),
// with rel_path, local_path, pack_dir, part_path, expected_download,
// staged_complete and the per-entry counters set; the counters' done values
// and totals primed. `staging_dir` is the game folder's "_update". Reports
// "CHECK_FAILED" through `sink` for every unusable name.
std::vector<PackEntry> build_update_plan(const std::vector<PackEntry>& entries,
                                         const std::filesystem::path& game_dir,
                                         const std::filesystem::path& staging_dir, ui::ProgressSink& sink,
                                         ui::TransferCounters& counters, const PlanOptions& options = {});
// The same plan made from the list's own records, in its own block: the
// list is used up.
std::vector<PackEntry> build_update_plan(std::vector<PackEntry>&& entries,
                                         const std::filesystem::path& game_dir,
                                         const std::filesystem::path& staging_dir, ui::ProgressSink& sink,
                                         ui::TransferCounters& counters, const PlanOptions& options = {});

}  // namespace launcher::updater
