// New files that only their owner may read and write: the Windows
// installer's batch files and the publisher's key files. It sits in the
// bottom folder because those two users, the driver and the publisher, may
// include nothing of each other and share only the folders below them; a
// file primitive with no policy of its own belongs with the path
// conversions here rather than in the update client.
//
// Platform pair: owner_only_file_posix.cpp (mode 0600 given at creation, so
// the umask can only narrow it), owner_only_file_win32.cpp (a protected
// access list granting the current user alone, owner_only_win32.h).
#pragma once

#include <filesystem>
#include <string_view>

namespace vandrel {

// Whether the bytes reach the disk before the file is closed.
enum class FlushToDisk { no, yes };

// Creates `path` as a new file that only the current user may read and
// write, from its creation on, writes `bytes` into it and closes it (flushed
// to the disk first with FlushToDisk::yes).
//
// Returns false, having touched nothing, when anything already stands at
// `path`: a file, a folder or a link, which is never followed (not even a
// dangling one). Throws std::system_error, its message "cannot create
// <what> <path>" or "cannot write <what> <path>" with the system's reason
// (`what` names the file for its reader, e.g. "batch file"); a file that was
// created but not written whole is removed again. The bytes never reach a
// message.
bool write_new_owner_only_file(const std::filesystem::path& path, std::string_view bytes,
                               std::string_view what, FlushToDisk flush);

}  // namespace vandrel
