// Tidying the launcher's own folders without ever going through a symbolic
// link: every deletion, permission change and removal in "_update" and its
// sub-folders ("_old", "_self", the packs' staging folders) goes through
// these functions.
//
// A link is removed as a link; its target is never listed, made writable or
// deleted. Folders are walked through open descriptors (openat with
// O_NOFOLLOW | O_DIRECTORY), so a piece of a folder tree that turns out to be
// a link is never entered.
//
// Relies only on POSIX. Owns no state.
#pragma once

#include <filesystem>
#include <system_error>

namespace launcher::updater {

// Deletes `path`: a file or a link is unlinked, a folder is emptied (links
// inside removed as links) and removed. A missing path is not an error.
std::error_code remove_no_follow(const std::filesystem::path& path);

// When `path` itself is a symbolic link, removes the link and returns true.
bool drop_link(const std::filesystem::path& path);

// The first piece of `path` below `root` (root itself excluded, `path`
// included) that is a symbolic link; empty when there is none. Pieces that
// do not exist yet end the walk.
std::filesystem::path first_link_below(const std::filesystem::path& root, const std::filesystem::path& path);

// Leftovers of earlier launcher replacements in `dir`: each regular file in
// it is given write bits when it has none and deleted (one attempt each,
// failures ignored); then `dir` is removed when it has become empty. A link
// in place of `dir` is removed as a link; links inside are left alone.
void clear_files_no_follow(const std::filesystem::path& dir);

// Flushes a file's data and then its folder's entry to the disk, so that a
// power loss after this call cannot leave the file shorter or emptier than
// it is now. 0 or the error number.
int sync_file_and_folder(const std::filesystem::path& file);

}  // namespace launcher::updater
