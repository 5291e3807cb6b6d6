// Local write errors and the free-space check before a run downloads.
//
// A full disk, a read-only volume, a missing write permission or a used-up
// quota is not a damaged download: downloading again cannot cure it, so such
// a failure is a Permanent marked `local_write`, whose text says which of
// these it is and names the path. The worker keeps the partial file for the
// next run instead of fetching the pack once more.
//
// Relies on UpdateError (http/error.h), the plan's PackEntry fields and the
// shared byte-size text. Owns no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "updater/http/error.h"
#include "updater/pack_entry.h"

namespace launcher::updater {

// The text for a local write error number (ENOSPC, EDQUOT, EROFS, EACCES,
// EPERM) with the path; nothing for any other number.
std::optional<std::string> local_write_error_text(int err, const std::filesystem::path& path);

// A failure to write `path`: a local write error as Permanent with
// `local_write` set and the text above, anything else as file_error.
UpdateError write_error(int err, const std::filesystem::path& path);
UpdateError write_error(const std::error_code& ec, const std::filesystem::path& path);

bool is_local_write_error(const UpdateError& e);

// What the plan still needs on the game folder's volume before its packs
// are committed: the bytes left to download plus the unpacked sizes of the
// packs not yet staged.
std::uint64_t space_needed(const std::vector<PackEntry>& plan);

// The failure text when the volume holding `dir` has less free space than
// `needed` bytes; nothing when it has enough or cannot be asked.
std::optional<std::string> free_space_shortfall(const std::filesystem::path& dir, std::uint64_t needed);

}  // namespace launcher::updater
