// The key folder's files: a folder and files that only their owner can
// read, made so from their creation on (never readable by others, not even
// for a moment). Platform pair: key_folder_posix.cpp (modes 0700 and 0600),
// key_folder_win32.cpp (an access list that grants the current user alone).
#pragma once

#include <filesystem>
#include <string_view>

namespace vandrel::publisher {

// Creates `dir` owner-only, or makes an existing `dir` owner-only. Its
// parent must exist: a key folder on a removable drive that is not mounted
// must not turn into a folder on the internal disk. @throws PublishError
// naming the folder
void make_owner_only_dir(const std::filesystem::path& dir);

// Throws PublishError unless the folder that is to hold `dir` exists.
void require_parent_folder(const std::filesystem::path& dir);

// Writes `bytes` to the new owner-only file `file`, flushed to disk; a file
// already there is an error. @throws PublishError naming the file
void write_new_key_file(const std::filesystem::path& file, std::string_view bytes);

// Writes `bytes` to a new owner-only file beside `file`, flushes it to disk
// and renames it over `file`. @throws PublishError naming the file (never
// its content)
void write_owner_only_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vandrel::publisher
