// Two passes over the archive: the first reads every header and decides, on
// a model of the tree, whether the archive is safe; only then the second
// pass writes, into a directory that did not exist before, and checks the
// disk once more for a link on the way of each entry.
#include "updater/unpack.h"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8_path.h"
#include "updater/archive_reader.h"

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

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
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

// Why Windows cannot hold `part`, one component of a path, as it is, or
// nullptr. Windows opens a device for CON or "nul.txt" in any folder, and
// drops a trailing dot or space.
const char* windows_name_problem(std::string_view part) {
  if (part.back() == '.' || part.back() == ' ') return "name ending in a dot or a space";
  if (part.find_first_of("<>\"|?*") != std::string_view::npos)
    return "name with one of < > \" | ? *";
  std::string base(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL"};
  for (auto device : devices)
    if (base == device) return "name of a Windows device";
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
      base[3] <= '9')
    return "name of a Windows device";
  return nullptr;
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

  void add(std::string_view text, Kind kind, std::string_view raw_link, std::uint64_t size) {
    if (!valid_utf8(text)) throw Refusal{"path not readable as UTF-8"};
    if (text.size() > limits_.max_path_length) throw Refusal{"path too long"};
    if (++count_ > limits_.max_entries) throw Refusal{"too many entries"};
    Components parts = entry_components(text, "path");
    if (limits_.windows_names) {
      for (const auto& part : parts)
        if (const char* problem = windows_name_problem(part))
          throw Refusal{std::string(problem) + ", which Windows cannot hold"};
      if (kind == Kind::symlink)
        throw Refusal{"symbolic link, which Windows makes only with administrator rights"};
    }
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
      if (!valid_utf8(raw_link)) throw Refusal{"symbolic link target not readable"};
      check_plain(raw_link, "symbolic link target");
      e.link = raw_link;
    } else if (kind == Kind::hardlink) {
      if (!valid_utf8(raw_link)) throw Refusal{"hard link target not readable"};
      Components target = entry_components(raw_link, "hard link target");
      e.link = join(target, target.size());
      auto it = kinds_.find(e.link);
      if (it == kinds_.end() || (it->second != Kind::file && it->second != Kind::hardlink)) {
        throw Refusal{"hard link to \"" + e.link + "\", which is no file unpacked before it"};
      }
    } else if (kind == Kind::file && size > 0) {
      if (size > limits_.max_total_bytes) throw Refusal{"content larger than the unpack limit"};
      total_ += size;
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

class Unpacker {
 public:
  Unpacker(const fs::path& archive, const UnpackLimits& limits)
      : archive_(archive), limits_(limits) {}

  Model scan() {
    Model model(limits_);
    auto in = open();
    ArchiveEntry entry;
    while (next(*in, entry)) {
      current_ = name_of(entry);
      try {
        model.add(entry.path, kind_of(entry), entry.link, entry.size);
      } catch (Refusal& refusal) {
        refuse(refusal.what);
      }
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
    auto in = open();
    std::uint64_t written = 0;
    ArchiveEntry entry;
    std::vector<char> buffer(64 * 1024);
    std::vector<std::pair<fs::path, std::int64_t>> directory_times;
    for (const Entry& expected : model.entries()) {
      if (!next(*in, entry)) refuse("archive changed while it was unpacked");
      current_ = name_of(entry);
      // The file is ours and verified; a second read that differs means it
      // changed under us.
      if (join(split(entry.path), split(entry.path).size()) != expected.path ||
          kind_of(entry) != expected.kind) {
        refuse("archive changed while it was unpacked");
      }
      if (expected.path.empty()) continue;
      fs::path target = root / path_from_utf8(expected.path);
      check_no_link_above(root, expected.path);
      std::error_code ec;
      // The installer copies the tree as this user: it must be able to
      // read every file and enter every directory.
      auto mode = static_cast<fs::perms>(entry.mode & 0777);
      switch (expected.kind) {
        case Kind::directory:
          fs::create_directories(target, ec);
          if (ec) fail("creating", ec);
          fs::permissions(target, mode | fs::perms::owner_all, ec);
          directory_times.emplace_back(target, entry.mtime);
          break;
        case Kind::symlink:
          fs::create_directories(target.parent_path(), ec);
          fs::create_symlink(path_from_utf8(expected.link), target, ec);
          if (ec) fail("creating the link", ec);
          break;
        case Kind::hardlink:
          fs::create_directories(target.parent_path(), ec);
          fs::create_hard_link(root / path_from_utf8(expected.link), target, ec);
          if (ec) fail("creating the link", ec);
          break;
        case Kind::file: {
          fs::create_directories(target.parent_path(), ec);
          // Names that differ only in case are one on Windows and macOS.
          if (fs::exists(fs::symlink_status(target, ec)))
            refuse("path appears twice", /*of_the_archive=*/true);
          std::ofstream out(target, std::ios::binary | std::ios::trunc);
          if (!out) fail("creating", std::make_error_code(std::errc::io_error));
          for (;;) {
            std::size_t n = read(*in, buffer.data(), buffer.size());
            if (n == 0) break;
            written += n;
            if (written > model.total_bytes()) refuse("content larger than its header says");
            out.write(buffer.data(), static_cast<std::streamsize>(n));
          }
          out.close();
          if (!out) fail("writing", std::make_error_code(std::errc::io_error));
          fs::permissions(target, mode | fs::perms::owner_read | fs::perms::owner_write, ec);
          set_time(target, entry.mtime);
          break;
        }
      }
    }
    current_.clear();
    if (next(*in, entry)) refuse("archive changed while it was unpacked");
    // Last, since writing into a directory changes its time.
    for (auto it = directory_times.rbegin(); it != directory_times.rend(); ++it)
      set_time(it->first, it->second);
  }

 private:
  std::unique_ptr<ArchiveReader> open() {
    try {
      return open_tar_gz(archive_);
    } catch (const ArchiveReadError& e) {
      throw UnpackError("opening " + utf8_text(archive_) + " failed: " + e.what());
    }
  }

  bool next(ArchiveReader& in, ArchiveEntry& entry) {
    try {
      return in.next(entry);
    } catch (const ArchiveReadError& e) {
      read_failed(e);
    }
  }

  std::size_t read(ArchiveReader& in, char* buffer, std::size_t size) {
    try {
      return in.read(buffer, size);
    } catch (const ArchiveReadError& e) {
      read_failed(e);
    }
  }

  // A directory on the way that is a link would carry the write elsewhere;
  // the model rules that out, and this checks the disk as it is.
  void check_no_link_above(const fs::path& root, const std::string& path) const {
    Components parts = split(path);
    fs::path at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at /= path_from_utf8(parts[i]);
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(at, ec))) refuse("path lies below a symbolic link");
    }
  }

  static void set_time(const fs::path& path, std::int64_t mtime) {
    std::error_code ec;
    auto when =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime)));
    fs::last_write_time(path, when, ec);  // a time is nice to keep, not needed
  }

  static std::string name_of(const ArchiveEntry& entry) { return entry.path.substr(0, 200); }

  // Devices, FIFOs and sockets have no place in a release.
  Kind kind_of(const ArchiveEntry& entry) const {
    switch (entry.type) {
      case EntryType::file:
        return Kind::file;
      case EntryType::directory:
        return Kind::directory;
      case EntryType::symlink:
        return Kind::symlink;
      case EntryType::hardlink:
        return Kind::hardlink;
      case EntryType::other:
        break;
    }
    refuse("device, FIFO, socket or other special file");
  }

  [[noreturn]] void refuse(const std::string& why, bool of_the_archive = false) const {
    std::string where = current_.empty() ? "" : ", entry \"" + current_ + "\"";
    throw UnpackError("release archive " + utf8_text(archive_) + " refused" + where + ": " + why,
                      of_the_archive);
  }

  [[noreturn]] void read_failed(const ArchiveReadError& e) const {
    std::string where = current_.empty() ? "" : ", after entry \"" + current_ + "\"";
    throw UnpackError("reading " + utf8_text(archive_) + where + " failed: " + e.what());
  }

  [[noreturn]] void fail(const char* doing, std::error_code ec) const {
    throw UnpackError(std::string(doing) + " \"" + current_ + "\" from " + utf8_text(archive_) +
                      " failed: " + ec.message());
  }

  fs::path archive_;
  UnpackLimits limits_;
  std::string current_;
};

}  // namespace

namespace {

// The scan reads the whole archive and writes nothing: what fails there is
// the archive's own fault.
Model scan(Unpacker& unpacker) {
  try {
    return unpacker.scan();
  } catch (const UnpackError& e) {
    throw UnpackError(e.what(), true);
  }
}

}  // namespace

void check_archive(const fs::path& archive, const UnpackLimits& limits) {
  Unpacker unpacker(archive, limits);
  scan(unpacker);
}

void unpack_archive(const fs::path& archive, const fs::path& dest_dir, const UnpackLimits& limits) {
  Unpacker unpacker(archive, limits);
  Model model = scan(unpacker);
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
