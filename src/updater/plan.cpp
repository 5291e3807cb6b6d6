// The local check and the update plan.
//
// Owns nothing beyond the call: it fills the plan's PackEntry fields and
// primes the shared counters. Relies on the ProgressSink for CHECK_FAILED
// reports and on fs_retry for deletions, which never follow a link.
//
// The local check reads each file's metadata with one POSIX stat() call
// (size, type and modification time with its fraction together), because the
// check runs once per list entry and dominates the plan's cost; the field
// holding the fraction has different names on the systems we build for and is
// picked at compile time. The names are checked first, in the list's order;
// a long list's stat() calls then run on up to four threads (each on its
// own range, joined before the plan is filled), since each waits on the
// kernel's path walk.
#include "updater/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/text.h"
#include "platform/thread.h"
#include "updater_ui/model/format.h"

namespace launcher::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingName = "_update";
constexpr std::string_view kOldName = "_old";
constexpr std::string_view kPartSuffix = ".zip.part";
constexpr std::string_view kCompleteMarker = ".complete";

// Splits at "/" and "\", dropping empty and "." pieces; false on a ".."
// piece or a piece holding ":" or a NUL byte.
template <class Piece>
bool for_each_piece(std::string_view text, Piece&& piece) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view p = text.substr(start, end - start);
    if (!p.empty() && p != ".") {
      if (p == ".." || p.find(':') != std::string_view::npos || p.find('\0') != std::string_view::npos)
        return false;
      piece(p);
    }
    start = end + 1;
  }
  return true;
}

template <class Stat>
double mtime_seconds(const Stat& st) {
  if constexpr (requires { st.st_mtim.tv_nsec; }) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  } else if constexpr (requires { st.st_mtimespec.tv_nsec; }) {
    return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
  } else {
    return static_cast<double>(st.st_mtime);
  }
}

std::int64_t saturate(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// An insert-only set of text views with open addressing: one allocation for
// the whole plan instead of one per entry. The viewed texts must outlive it.
class ViewSet {
 public:
  explicit ViewSet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.resize(cap);
  }
  // False when `v` was already there.
  bool insert(std::string_view v) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    return place(v);
  }

 private:
  bool place(std::string_view v) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(v)&mask;; i = (i + 1) & mask) {
      std::string_view& slot = slots_[i];
      if (slot.data() == nullptr) {
        slot = v;
        ++count_;
        return true;
      }
      if (slot == v) return false;
    }
  }
  void grow() {
    std::vector<std::string_view> old(slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (std::string_view v : old) {
      if (v.data() != nullptr) place(v);
    }
  }

  std::vector<std::string_view> slots_;
  std::size_t count_ = 0;
};

void tidy_staging_area(const fs::path& staging_dir, const std::vector<PackEntry>& plan,
                       const RetryPolicy& retry) {
  std::error_code ec;
  // A link in place of the staging folder would lead the deletions out of
  // the game folder: leave it alone.
  if (fs::symlink_status(staging_dir, ec).type() != fs::file_type::directory) return;
  std::vector<fs::path> children;
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    children.push_back(it->path());
  }

  std::unordered_set<std::string> keep_dirs;
  std::unordered_set<std::string> keep_files;
  for (const PackEntry& e : plan) {
    keep_dirs.insert(e.stem);
    keep_files.insert(e.stem + std::string(kPartSuffix));
  }

  for (const fs::path& child : children) {
    const std::string name = child.filename().string();
    std::error_code st_ec;
    // Looked at as it is: a link is never a useful leftover (downloads and
    // extraction refuse to write through one), whatever its name.
    const fs::file_status st = fs::symlink_status(child, st_ec);
    if (!st_ec && st.type() == fs::file_type::symlink) {
      remove_file_with_retry(child, retry);
    } else if (!st_ec && st.type() == fs::file_type::directory) {
      if (name == kOldName || keep_dirs.count(name) != 0) continue;
      remove_dir_with_retry(child, retry);
    } else {
      if (keep_files.count(name) != 0) continue;
      remove_file_with_retry(child, retry);
    }
  }
}

}  // namespace

std::optional<std::string> normalize_rel_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const bool ok = for_each_piece(text, [&](std::string_view p) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  });
  if (!ok || out.empty()) return std::nullopt;
  return out;
}

namespace {

// The checks of check_entry_path; fills the normalised text only.
bool check_name(std::string_view name, std::string& rel_path) {
  rel_path.clear();
  if (ui::trim_white_space(name).empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  bool first = true;
  bool bad_first = false;
  const bool ok = for_each_piece(name, [&](std::string_view p) {
    if (first && platform::ascii_iequals(p, kStagingName)) bad_first = true;
    first = false;
    if (!rel_path.empty()) rel_path.push_back('/');
    rel_path.append(p);
  });
  return ok && !bad_first && !rel_path.empty();
}

// game_dir joined with a checked relative path ("/"-separated pieces that
// are neither empty, "." nor "..").
fs::path join_checked(const fs::path& game_dir, std::string_view rel_path) {
  fs::path out = game_dir;
  for_each_piece(rel_path, [&](std::string_view p) { out /= p; });
  return out;
}

}  // namespace

std::optional<EntryPath> check_entry_path(const fs::path& game_dir, std::string_view name) {
  EntryPath out;
  if (!check_name(name, out.rel_path)) return std::nullopt;
  out.local_path = join_checked(game_dir, out.rel_path);
  return out;
}

namespace {

LocalCheck check_local_file(const char* path, std::uint64_t file_size, std::uint64_t last_modified) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    const int e = errno;
    // ENOTDIR: a file stands where a folder of the path should be, so the
    // file itself does not exist either.
    if (e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM) return LocalCheck::Update;
    return LocalCheck::Ignore;
  }
  if (!S_ISREG(st.st_mode)) return LocalCheck::Update;
  if (last_modified > 0) {
    const double diff = mtime_seconds(st) - static_cast<double>(last_modified);
    if (std::fabs(diff) > 1.0) return LocalCheck::Update;
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != file_size) return LocalCheck::Update;
  return LocalCheck::Current;
}

}  // namespace

LocalCheck needs_update(const PackEntry& entry) {
  return check_local_file(entry.local_path.c_str(), entry.file_size, entry.last_modified);
}

namespace {

// The per-entry steps of the plan: the name check and the duplicate check
// (admit_name), then, for an entry whose local check found it out of date,
// the plan's fields (fill). Admitted names are remembered as views into the entries' own texts
// (most names are already in normal form) or into `rewritten_`, which never
// reallocates, so the entries must neither move nor change their names
// while a PlanBuilder is in use.
class PlanBuilder {
 public:
  PlanBuilder(std::size_t count, const fs::path& game_dir, const fs::path& staging_dir,
              ui::ProgressSink& sink)
      : seen_(count), game_text_(game_dir.native()), staging_text_(staging_dir.native()), sink_(sink) {
    rewritten_.reserve(count);
  }

  // The name `e` is checked under, in normal form; nothing for an unusable
  // name (reported as "CHECK_FAILED") or a later duplicate (dropped
  // silently).
  std::optional<std::string_view> admit_name(const PackEntry& e) {
    if (!check_name(e.name, normal_)) {
      sink_.report_error("CHECK_FAILED", "Geçersiz dosya yolu: " + e.name);
      return std::nullopt;
    }
    const std::string_view rel =
        normal_ == e.name ? std::string_view(e.name) : std::string_view(rewritten_.emplace_back(normal_));
    if (!seen_.insert(rel)) return std::nullopt;
    return rel;
  }

  // The plan's paths of an entry found to need work under `rel`; `p` is
  // that entry or a copy of it.
  void fill(PackEntry& p, std::string_view rel) {
    p.rel_path.assign(rel);
    p.local_path = join_path(game_text_, rel);
    // Two different names can make the same staging name ("a/b" and "a_b"),
    // and on a case-insensitive volume so can "A" and "a". Two packs must
    // never share a staging folder or partial file, so a later clash gets a
    // numbered stem (stable for the same list).
    if (!stems_.insert(platform::ascii_lower(p.stem)).second) {
      const std::string base = p.stem;
      for (int n = 2;; ++n) {
        std::string numbered = base + "~" + std::to_string(n);
        if (stems_.insert(platform::ascii_lower(numbered)).second) {
          p.stem = std::move(numbered);
          break;
        }
      }
    }
    p.pack_dir = join_path(staging_text_, p.stem);
    p.part_path.reserve(p.pack_dir.size() + kPartSuffix.size());  // kept all run: no slack
    p.part_path.assign(p.pack_dir).append(kPartSuffix);
  }

 private:
  ViewSet seen_;
  std::vector<std::string> rewritten_;
  std::unordered_set<std::string> stems_;  // staging names in use, ASCII-folded
  std::string normal_;
  const std::string& game_text_;
  const std::string& staging_text_;
  ui::ProgressSink& sink_;
};

// The names of the whole list, in its order (so reports and duplicates come
// out as the list has them); nothing for an entry that is dropped.
std::vector<std::optional<std::string_view>> admitted_names(PlanBuilder& builder,
                                                            const std::vector<PackEntry>& entries) {
  std::vector<std::optional<std::string_view>> rels;
  rels.reserve(entries.size());
  for (const PackEntry& e : entries) rels.push_back(builder.admit_name(e));
  return rels;
}

// The local check of every entry with a usable, first-seen name (rels[i]
// set): out[i] becomes 1 where the file needs an update. A long list is
// checked on several threads, because each stat() waits on the kernel's
// path walk and those run side by side; every thread writes only its own
// range of `out`.
constexpr std::size_t kStatThreads = 4;
constexpr std::size_t kEntriesPerStatThread = 500;

void check_local_range(const std::vector<PackEntry>& entries,
                       const std::vector<std::optional<std::string_view>>& rels, const std::string& game_text,
                       std::size_t begin, std::size_t end, std::vector<unsigned char>& out) {
  std::string local;  // reused for every entry of the range
  for (std::size_t i = begin; i < end; ++i) {
    if (!rels[i]) continue;
    join_path_into(game_text, *rels[i], local);
    out[i] =
        check_local_file(local.c_str(), entries[i].file_size, entries[i].last_modified) == LocalCheck::Update
            ? 1
            : 0;
  }
}

std::vector<unsigned char> check_local_files(const std::vector<PackEntry>& entries,
                                             const std::vector<std::optional<std::string_view>>& rels,
                                             const std::string& game_text) {
  const std::size_t n = entries.size();
  std::vector<unsigned char> out(n, 0);
  const std::size_t threads = std::min(kStatThreads, std::max<std::size_t>(1, n / kEntriesPerStatThread));
  const std::size_t per = (n + threads - 1) / threads;
  struct Range {
    std::size_t begin, end;
    std::optional<std::size_t> thread;
  };
  std::vector<Range> ranges;
  platform::ThreadScope scope;
  for (std::size_t begin = per; begin < n; begin += per) {  // the first range stays on this thread
    Range r{begin, std::min(n, begin + per), std::nullopt};
    auto spawned = scope.spawn([&, r] { check_local_range(entries, rels, game_text, r.begin, r.end, out); });
    if (spawned) r.thread = *spawned;
    ranges.push_back(r);
  }
  check_local_range(entries, rels, game_text, 0, std::min(n, per), out);
  // A range whose thread could not start, or did not end normally, is
  // checked here.
  for (const Range& r : ranges) {
    if (!r.thread || !scope.join(*r.thread)) check_local_range(entries, rels, game_text, r.begin, r.end, out);
  }
  return out;
}

// Tidies the staging area for `plan` and primes its counters.
void finish_plan(std::vector<PackEntry>& plan, const fs::path& staging_dir, ui::TransferCounters& counters,
                 const PlanOptions& options);

}  // namespace

std::vector<PackEntry> build_update_plan(const std::vector<PackEntry>& entries, const fs::path& game_dir,
                                         const fs::path& staging_dir, ui::ProgressSink& sink,
                                         ui::TransferCounters& counters, const PlanOptions& options) {
  PlanBuilder builder(entries.size(), game_dir, staging_dir, sink);
  const std::vector<std::optional<std::string_view>> rels = admitted_names(builder, entries);
  const std::vector<unsigned char> update = check_local_files(entries, rels, game_dir.native());
  std::vector<PackEntry> plan;
  plan.reserve(entries.size());  // one block, not a copy at every doubling
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (update[i] != 0) builder.fill(plan.emplace_back(entries[i]), *rels[i]);
  }
  finish_plan(plan, staging_dir, counters, options);
  return plan;
}

std::vector<PackEntry> build_update_plan(std::vector<PackEntry>&& entries, const fs::path& game_dir,
                                         const fs::path& staging_dir, ui::ProgressSink& sink,
                                         ui::TransferCounters& counters, const PlanOptions& options) {
  // The plan is made in the list's own block: the admitted entries are
  // filled where they are, then moved up over the dropped ones, so a list of
  // n packs never needs a second block of n records or a second copy of
  // their texts.
  std::vector<unsigned char> keep;
  {
    PlanBuilder builder(entries.size(), game_dir, staging_dir, sink);
    const std::vector<std::optional<std::string_view>> rels = admitted_names(builder, entries);
    keep = check_local_files(entries, rels, game_dir.native());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (keep[i] != 0) builder.fill(entries[i], *rels[i]);
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i] == 0) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  entries.shrink_to_fit();  // a short plan from a long list keeps no slack
  std::vector<PackEntry> plan = std::move(entries);
  finish_plan(plan, staging_dir, counters, options);
  return plan;
}

namespace {

void finish_plan(std::vector<PackEntry>& plan, const fs::path& staging_dir, ui::TransferCounters& counters,
                 const PlanOptions& options) {
  tidy_staging_area(staging_dir, plan, options.retry);
  if (plan.empty()) return;

  std::uint64_t download_total = 0;
  std::uint64_t unpack_total = 0;
  for (PackEntry& e : plan) {
    e.expected_download = e.pack_size > 0 ? e.pack_size : e.file_size;
    std::error_code ec;
    e.staged_complete =
        fs::symlink_status(join_path(e.pack_dir, kCompleteMarker), ec).type() == fs::file_type::regular;
    if (e.staged_complete) {
      e.downloaded.fetch_add(e.expected_download);
      counters.bytes_done.fetch_add(saturate(e.expected_download));
      e.extracted.fetch_add(e.file_size);
      counters.unpack_done.fetch_add(saturate(e.file_size));
    } else {
      const std::uintmax_t n = fs::file_size(e.part_path, ec);
      if (!ec && n > 0) {
        const std::uint64_t counted = std::min<std::uint64_t>(n, e.expected_download);
        e.downloaded.fetch_add(counted);
        counters.bytes_done.fetch_add(saturate(counted));
      }
    }
    download_total = add_saturating(download_total, e.expected_download);
    unpack_total = add_saturating(unpack_total, e.file_size);
  }
  counters.bytes_total.store(saturate(download_total));
  counters.unpack_total.store(saturate(unpack_total));
  counters.packs_total.store(saturate(plan.size()));
}

}  // namespace

}  // namespace launcher::updater
