// Folder operations of the game install: whole-tree removal, renames, listings. Each error is
// the system's error text alone; the caller adds the path or version its message names.
//
// A test seam sits in front of removals and renames, for the faults that cannot be made for
// real on this system (a folder that cannot be moved aside or removed, as root).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zo_launcher/result.h"

namespace qlm::platform {

// What a path names, without following a final link.
enum class EntryKind { Missing, Folder, Other };

// Missing when the path's metadata cannot be read (it does not exist, or a folder above it is
// unreadable); Folder for a real folder; Other for a file, a link of any kind (a mount point
// counts as a link), or anything else.
[[nodiscard]] EntryKind entry_kind(const std::filesystem::path& path);

// Removes a path: a folder (not a link to one) with everything in it, anything else as a
// single entry (a link's target is not touched). A path that does not exist is not an error.
// The removal never leaves the file system it starts on: a mount point at or below `path` (a
// mounted folder, a bind-mounted file) is treated as a link that cannot be removed: it stays in
// place with its content untouched, and the removal fails with the system's text for a busy
// entry (EBUSY) once it has removed everything else it could.
[[nodiscard]] Status remove_tree(const std::filesystem::path& path);

// Renames a file or folder in one step (rename(2): a folder cannot replace a non-empty one).
[[nodiscard]] Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a folder and its missing parents; an existing folder is not an error.
[[nodiscard]] Status create_folders(const std::filesystem::path& path);

// Writes everything still cached for the file system that holds `path` to the disk (syncfs):
// one call for a whole extracted tree, in place of one flush per file.
[[nodiscard]] Status sync_file_system(const std::filesystem::path& path);

// The names of a folder's entries as stored (raw bytes), in the order the system lists them,
// without "." and "..". Entries that cannot be read are skipped.
[[nodiscard]] Result<std::vector<std::string>> list_folder(const std::filesystem::path& path);

// Test seam. The hook is called before each remove_tree and rename_path with done == false: an
// error it gives becomes the operation's error and nothing is done. It is called again with
// done == true after the operation succeeded (its result is then ignored). `to` is empty for a
// removal. Set it only while no operation runs (tests); an empty hook removes it.
enum class FolderOp { Remove, Rename };
using FolderOpHook = std::function<Status(FolderOp op, const std::filesystem::path& path,
                                          const std::filesystem::path& to, bool done)>;
void set_folder_op_hook(FolderOpHook hook);

}  // namespace qlm::platform
