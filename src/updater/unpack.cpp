// Two passes over the archive: the first reads every header and decides, on
// a model of the tree, whether the archive is safe; only then the second
// pass writes. libarchive's own secure-extraction flags stay on as a second
// line of defence.
#include "updater/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/utf8_path.h"

namespace vandrel::updater {
namespace {

namespace fs = std::filesystem;

enum class Kind { file, directory, symlink, hardlink };

struct Entry {
  std::string path;  // normalised, relative, "/"-separated; empty for the root itself
  Kind kind;
  std::string link;  // symlink target as written, or normalised hardlink target
};

using Components = std::vector<std::string>;

struct Refusal {
  std::string what;
};

std::string join(const Components& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

Components split(std::string_view text) {
  Components parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Refuses what no platform may treat as a plain relative name: an absolute
// path, a drive or stream name, a backslash, a control character.
void check_plain(std::string_view text, const char* role) {
  if (text.empty()) throw Refusal{std::string("empty ") + role};
  if (text.front() == '/') throw Refusal{std::string("absolute ") + role};
  for (unsigned char c : text) {
    if (c == '\\' || c == ':' || c < 0x20 || c == 0x7f) {
      throw Refusal{std::string(role) + " with a backslash, colon or control character"};
    }
  }
}

// An entry or hardlink path: plain, no "..", normalised.
Components entry_components(std::string_view text, const char* role) {
  check_plain(text, role);
  Components parts = split(text);
  for (const auto& p : parts) {
    if (p == "..") throw Refusal{std::string("\"..\" component in ") + role};
  }
  return parts;
}

class Model {
 public:
  explicit Model(const UnpackLimits& limits) : limits_(limits) {}

  void add(const char* raw_path, Kind kind, const char* raw_link, std::int64_t size) {
    if (!raw_path) throw Refusal{"path not readable as UTF-8"};
    std::string_view text(raw_path);
    if (text.size() > limits_.max_path_length) throw Refusal{"path too long"};
    if (++count_ > limits_.max_entries) throw Refusal{"too many entries"};
    Components parts = entry_components(text, "path");
    Entry e{join(parts, parts.size()), kind, {}};
    if (parts.empty()) {
      if (kind != Kind::directory) throw Refusal{"the archive's root is no directory"};
      entries_.push_back(e);
      return;
    }
    for (std::size_t n = 1; n < parts.size(); ++n) {
      std::string parent = join(parts, n);
      auto it = kinds_.find(parent);
      if (it != kinds_.end() && it->second == Kind::symlink)
        throw Refusal{"path lies below a symbolic link"};
      parents_.insert(std::move(parent));
    }
    if (kinds_.count(e.path)) throw Refusal{"path appears twice"};
    // A directory that earlier entries were unpacked into stays one.
    if (kind != Kind::directory && parents_.count(e.path)) {
      throw Refusal{"path appears twice (as a directory of earlier entries)"};
    }
    if (kind == Kind::symlink) {
      if (!raw_link) throw Refusal{"symbolic link target not readable"};
      check_plain(raw_link, "symbolic link target");
      e.link = raw_link;
    } else if (kind == Kind::hardlink) {
      if (!raw_link) throw Refusal{"hard link target not readable"};
      Components target = entry_components(raw_link, "hard link target");
      e.link = join(target, target.size());
      auto it = kinds_.find(e.link);
      if (it == kinds_.end() || (it->second != Kind::file && it->second != Kind::hardlink)) {
        throw Refusal{"hard link to \"" + e.link + "\", which is no file unpacked before it"};
      }
    } else if (kind == Kind::file && size > 0) {
      total_ += static_cast<std::uint64_t>(size);
      if (total_ > limits_.max_total_bytes) throw Refusal{"content larger than the unpack limit"};
    }
    kinds_[e.path] = kind;
    entries_.push_back(e);
  }

  // Follows every symbolic link through the finished tree, as the kernel
  // would, and refuses one that leaves the root (also through a chain).
  void check_links() const {
    for (const auto& e : entries_) {
      if (e.kind != Kind::symlink) continue;
      Components dir = split(e.path);
      dir.pop_back();
      try {
        resolve(dir, e.link, 0);
      } catch (Refusal& r) {
        throw Refusal{"symbolic link \"" + e.path + "\" -> \"" + e.link + "\": " + r.what};
      }
    }
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::uint64_t total_bytes() const { return total_; }

 private:
  Components resolve(Components at, const std::string& target, int depth) const {
    if (depth > 32) throw Refusal{"too many levels of links"};
    for (const auto& part : split(target)) {
      if (part == "..") {
        if (at.empty()) throw Refusal{"points outside the release"};
        at.pop_back();
        continue;
      }
      at.push_back(part);
      auto it = link_targets().find(join(at, at.size()));
      if (it != link_targets().end()) {
        at.pop_back();
        at = resolve(at, it->second, depth + 1);
      }
    }
    return at;
  }

  const std::map<std::string, std::string>& link_targets() const {
    if (!links_) {
      links_.emplace();
      for (const auto& e : entries_) {
        if (e.kind == Kind::symlink) (*links_)[e.path] = e.link;
      }
    }
    return *links_;
  }

  UnpackLimits limits_;
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  std::vector<Entry> entries_;
  std::map<std::string, Kind> kinds_;
  std::set<std::string> parents_;  // directories implied by the entries so far
  mutable std::optional<std::map<std::string, std::string>> links_;
};

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;
using Writer = std::unique_ptr<archive, WriteCloser>;

class Unpacker {
 public:
  Unpacker(const fs::path& archive, const UnpackLimits& limits)
      : archive_(archive), limits_(limits) {}

  Model scan() {
    Model model(limits_);
    Reader in = open();
    archive_entry* entry = nullptr;
    for (;;) {
      int r = archive_read_next_header(in.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) fail(in.get(), "reading the archive");
      current_ = name_of(entry);
      Kind kind = kind_of(entry);
      const char* link = kind == Kind::symlink    ? archive_entry_symlink_utf8(entry)
                         : kind == Kind::hardlink ? archive_entry_hardlink_utf8(entry)
                                                  : nullptr;
      try {
        model.add(archive_entry_pathname_utf8(entry), kind, link, archive_entry_size(entry));
      } catch (Refusal& refusal) {
        refuse(refusal.what);
      }
      if (archive_read_data_skip(in.get()) != ARCHIVE_OK) fail(in.get(), "reading the archive");
    }
    current_.clear();
    try {
      model.check_links();
    } catch (Refusal& refusal) {
      refuse(refusal.what);
    }
    return model;
  }

  void extract(const Model& model, const fs::path& root) {
    Reader in = open();
    Writer out(archive_write_disk_new());
    if (!out) throw UnpackError("cannot start unpacking " + utf8_text(archive_));
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    std::uint64_t written = 0;
    archive_entry* entry = nullptr;
    for (const Entry& expected : model.entries()) {
      if (archive_read_next_header(in.get(), &entry) != ARCHIVE_OK)
        fail(in.get(), "reading the archive");
      current_ = name_of(entry);
      // The file is ours and verified; a second read that differs means it
      // changed under us.
      const char* raw = archive_entry_pathname_utf8(entry);
      if (!raw || join(split(raw), split(raw).size()) != expected.path ||
          kind_of(entry) != expected.kind) {
        refuse("archive changed while it was unpacked");
      }
      if (expected.path.empty()) {
        archive_read_data_skip(in.get());
        continue;
      }
      archive_entry_update_pathname_utf8(entry,
                                         utf8_text(root / path_from_utf8(expected.path)).c_str());
      if (expected.kind == Kind::hardlink) {
        archive_entry_update_hardlink_utf8(entry,
                                           utf8_text(root / path_from_utf8(expected.link)).c_str());
      }
      auto perm = archive_entry_perm(entry) & 0777;
      // The installer copies the tree as this user: it must be able to
      // read every file and enter every directory.
      if (expected.kind == Kind::directory) perm |= 0700;
      if (expected.kind == Kind::file) perm |= 0600;
      archive_entry_set_perm(entry, perm);
      if (archive_write_header(out.get(), entry) != ARCHIVE_OK) fail(out.get(), "writing");
      if (expected.kind == Kind::file && archive_entry_size(entry) > 0) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
          int r = archive_read_data_block(in.get(), &block, &size, &offset);
          if (r == ARCHIVE_EOF) break;
          if (r != ARCHIVE_OK) fail(in.get(), "reading the archive");
          written += size;
          if (written > model.total_bytes()) refuse("content larger than its header says");
          if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
            fail(out.get(), "writing");
        }
      } else {
        archive_read_data_skip(in.get());
      }
      if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) fail(out.get(), "writing");
    }
    current_.clear();
    if (archive_read_next_header(in.get(), &entry) != ARCHIVE_EOF)
      refuse("archive changed while it was unpacked");
    if (archive_write_close(out.get()) != ARCHIVE_OK) fail(out.get(), "finishing");
  }

 private:
  Reader open() {
    Reader in(archive_read_new());
    if (!in) throw UnpackError("cannot start reading " + utf8_text(archive_));
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), utf8_text(archive_).c_str(), 64 * 1024) !=
        ARCHIVE_OK) {
      fail(in.get(), "opening");
    }
    return in;
  }

  static std::string name_of(archive_entry* entry) {
    const char* raw = archive_entry_pathname_utf8(entry);
    return raw ? std::string(raw).substr(0, 200) : std::string("?");
  }

  // Devices, FIFOs and sockets have no place in a release.
  Kind kind_of(archive_entry* entry) const {
    if (archive_entry_hardlink_utf8(entry) || archive_entry_hardlink(entry)) return Kind::hardlink;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        return Kind::file;
      case AE_IFDIR:
        return Kind::directory;
      case AE_IFLNK:
        return Kind::symlink;
      default:
        break;
    }
    refuse("device, FIFO, socket or other special file");
  }

  [[noreturn]] void refuse(const std::string& why) const {
    std::string where = current_.empty() ? "" : ", entry \"" + current_ + "\"";
    throw UnpackError("release archive " + utf8_text(archive_) + " refused" + where + ": " + why);
  }

  [[noreturn]] void fail(archive* a, const char* doing) const {
    const char* msg = archive_error_string(a);
    std::string where = current_.empty() ? "" : ", entry \"" + current_ + "\"";
    throw UnpackError(std::string(doing) + " " + utf8_text(archive_) + where +
                      " failed: " + (msg ? msg : "unknown libarchive error"));
  }

  fs::path archive_;
  UnpackLimits limits_;
  std::string current_;
};

}  // namespace

void unpack_archive(const fs::path& archive, const fs::path& dest_dir, const UnpackLimits& limits) {
  Unpacker unpacker(archive, limits);
  Model model = unpacker.scan();
  std::error_code ec;
  if (!fs::create_directory(dest_dir, ec) || ec) {
    throw UnpackError("cannot create the fresh unpack directory " + utf8_text(dest_dir) +
                      (ec ? ": " + ec.message() : ": it exists already"));
  }
  fs::permissions(dest_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  try {
    unpacker.extract(model, fs::canonical(dest_dir));
  } catch (...) {
    fs::remove_all(dest_dir, ec);
    throw;
  }
}

}  // namespace vandrel::updater
