// Writes release archives with libarchive; the archive is built under a
// temporary name beside the output and renamed into place once complete.
#include "publisher/release_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/release_mark.h"

namespace vandrel::publisher {
namespace fs = std::filesystem;
namespace {

struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive returns a null message when it has recorded no error, and a null pointer must not be
// appended to a string.
[[noreturn]] void fail(archive* a, const std::string& what) {
  const char* msg = archive_error_string(a);
  throw PublishError(what + ": " + (msg ? msg : "unknown libarchive error"));
}

void write_member(archive* a, const ArchiveMember& m, const fs::path& output) {
  // Members sit at the archive's top, so a name with a slash, or one that means a folder, is
  // refused before the source is touched.
  if (m.name.empty() || m.name.find('/') != std::string::npos || m.name == "." || m.name == "..") {
    throw PublishError("archive member name \"" + m.name + "\" is no plain file name");
  }
  std::error_code ec;
  if (!fs::is_regular_file(m.source, ec))
    throw PublishError("release file " + m.source.string() + " is no regular file");
  // A tar header comes before its data and states the length, so the size has to be known now; the
  // count at the end checks it.
  std::uintmax_t size = fs::file_size(m.source, ec);
  if (ec) throw PublishError("cannot read the size of " + m.source.string() + ": " + ec.message());
  std::ifstream in(m.source, std::ios::binary);
  if (!in) throw PublishError("cannot open " + m.source.string());

  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), m.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), m.executable ? 0755 : 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  // A time that cannot be read is no failure: the entry then simply carries no modification time.
  auto mtime = fs::last_write_time(m.source, ec);
  if (!ec) {
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is cut to whole seconds.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(mtime).time_since_epoch());
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(secs.count()), 0);
  }
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) fail(a, "writing " + output.string());
  char buf[64 * 1024];
  std::uintmax_t written = 0;
  // The last read usually comes up short and sets the stream's fail state, but gcount still tells
  // how many bytes arrived. A file of 100000 bytes gives 65536, then 34464, and then the loop
  // ends.
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (archive_write_data(a, buf, static_cast<size_t>(n)) != n)
      fail(a, "writing " + output.string());
    written += static_cast<std::uintmax_t>(n);
  }
  // Catches a source that became shorter, or a read that broke off, after the size went into the
  // header.
  if (written != size) throw PublishError(m.source.string() + " changed while it was archived");
}

}  // namespace

void write_release_archive(const fs::path& output, const std::vector<ArchiveMember>& members) {
  std::error_code ec;
  // symlink_status looks at the name itself, so even a link that leads nowhere counts as existing
  // and is not replaced.
  if (fs::exists(fs::symlink_status(output, ec))) {
    throw PublishError("release archive " + output.string() + " exists already");
  }
  fs::path partial = output;
  partial += ".partial";
  // Clears what an interrupted run may have left. A failure is ignored here, because opening the
  // file reports its own error.
  fs::remove(partial, ec);
  try {
    // Owned inside the try block, so that an exception frees the writer and closes its file before
    // the handler removes the partial file; Windows does not normally delete an open file.
    std::unique_ptr<archive, WriteCloser> a(archive_write_new());
    if (!a) throw PublishError("cannot start writing " + output.string());
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_filename(a.get(), partial.string().c_str()) != ARCHIVE_OK) {
      fail(a.get(), "creating " + partial.string());
    }
    for (const auto& m : members) write_member(a.get(), m, output);
    // Closing writes the end of the archive and the last compressed bytes, so it can still fail,
    // for instance on a full disk. The rename must wait for it.
    if (archive_write_close(a.get()) != ARCHIVE_OK) fail(a.get(), "finishing " + output.string());
    fs::rename(partial, output, ec);
    if (ec)
      throw PublishError("cannot move " + partial.string() + " to " + output.string() + ": " +
                         ec.message());
  } catch (...) {
    // The result is ignored so that the first error is the one the caller sees.
    fs::remove(partial, ec);
    throw;
  }
}

const char* release_program_name(ReleasePlatform platform) {
  return platform == ReleasePlatform::Windows ? "main.exe" : "main";
}

std::vector<ArchiveMember> program_release(const fs::path& executable, const fs::path& trusted_root,
                                           ReleasePlatform platform,
                                           const std::vector<fs::path>& files) {
  std::vector<ArchiveMember> members = {
      ArchiveMember{executable, release_program_name(platform), true},
      ArchiveMember{trusted_root, "root.json", false}};
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // The list already holds the program and root.json, so a file with either name is refused, as
    // is a second file of the same name from another folder.
    for (const auto& m : members)
      if (m.name == name)
        throw PublishError("the release cannot hold " + file.string() + ": it already has a \"" +
                           name + "\"");
    members.push_back(ArchiveMember{file, name, false});
  }
  return members;
}

std::vector<std::string> release_marks_in(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) throw PublishError("cannot read the program " + program.string());
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw PublishError("cannot read the program " + program.string());
  constexpr std::size_t kMaxVersion = 40;
  std::vector<std::string> found;
  for (std::size_t at = bytes.find(RELEASE_MARK_PREFIX); at != std::string::npos;
       at = bytes.find(RELEASE_MARK_PREFIX, at + 1)) {
    // The loop may take one character more than the limit: 40 characters are accepted, while a run
    // of 41 or more stops at 41 and is rejected by the length test below. At the end of the file
    // the suffix comparison sees an empty view and fails.
    std::size_t begin = at + RELEASE_MARK_PREFIX.size(), end = begin;
    while (end < bytes.size() && end - begin <= kMaxVersion &&
           (std::isalnum(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.'))
      ++end;
    // The prefix alone (the publisher's own copy of it, say) is no mark.
    if (end == begin || end - begin > kMaxVersion ||
        std::string_view(bytes).substr(end, RELEASE_MARK_SUFFIX.size()) != RELEASE_MARK_SUFFIX)
      continue;
    std::string version = bytes.substr(begin, end - begin);
    // A version that the program carries twice counts once, so check_release_archive rejects only
    // differing marks as several.
    if (std::find(found.begin(), found.end(), version) == found.end()) found.push_back(version);
  }
  return found;
}

}  // namespace vandrel::publisher
