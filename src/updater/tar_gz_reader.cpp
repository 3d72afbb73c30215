// The portable .tar.gz reader: zlib inflates the file (several gzip
// members in a row, as gzip allows), and the tar layer walks 512-byte
// blocks. Every header's checksum is verified; a truncated archive, a
// damaged header or a number that does not parse is an error, never an
// early end.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "updater/archive_reader.h"

namespace vandrel::updater {
namespace {

// A tar header fills one block, and an entry's data is padded to a whole number of them.
constexpr std::size_t kBlock = 512;
// Extended headers and long names are metadata: small, or the archive is
// not one of ours.
constexpr std::uint64_t kMaxMetadata = 1 << 20;

// Presents all gzip members as one continuous run of bytes, so the tar layer never sees where one
// member stops and the next begins.
class GzipStream {
 public:
  explicit GzipStream(const std::filesystem::path& path) : file_(path, std::ios::binary) {
    if (!file_) throw ArchiveReadError("cannot open the file");
    // 15 allows the largest window, 32 KiB; adding 16 makes zlib accept only the gzip wrapper.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw ArchiveReadError("cannot start zlib");
  }
  ~GzipStream() { inflateEnd(&z_); }
  // A copy would share zlib's internal state, which both destructors would then free, and its
  // next_in would point into the other object's input_.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Fills `out` completely; false if the data ends first, and exactly at a
  // member's end.
  bool read_exact(char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      // Checked before each round: an end with nothing read yet is a clean end, but 100 bytes of a
      // 512-byte block is a truncated archive.
      if (finished_) {
        if (got == 0) return false;
        throw ArchiveReadError("unexpected end of the archive");
      }
      z_.next_out = reinterpret_cast<Bytef*>(out + got);
      z_.avail_out = static_cast<uInt>(size - got);
      // A gzip member closes with its checksum and length, after all its data, so a file that runs
      // out before Z_STREAM_END was cut short.
      if (z_.avail_in == 0 && !fill())
        throw ArchiveReadError("unexpected end of the compressed data");
      int rc = inflate(&z_, Z_NO_FLUSH);
      got = size - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow.
        if (z_.avail_in == 0 && !fill()) {
          // Bytes inflated in this same call still count: if they fill the buffer the loop ends
          // with true, and only the next call reports the end.
          finished_ = true;
        } else if (inflateReset(&z_) != Z_OK) {
          throw ArchiveReadError("cannot restart zlib");
        }
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw ArchiveReadError(std::string("damaged compressed data (") +
                               (z_.msg ? z_.msg : "zlib error") + ")");
      }
    }
    return true;
  }

 private:
  bool fill() {
    file_.read(input_.data(), static_cast<std::streamsize>(input_.size()));
    auto n = file_.gcount();
    // A short last read also sets the stream's fail bit, so the byte count decides, and bad()
    // tells a read error from the end of the file.
    if (n <= 0) {
      if (file_.bad()) throw ArchiveReadError("cannot read the file");
      return false;
    }
    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
    z_.avail_in = static_cast<uInt>(n);
    return true;
  }

  std::ifstream file_;
  std::array<char, 64 * 1024> input_{};
  // Zeroed so that zlib uses its default allocators and avail_in starts at 0, which makes the
  // first read_exact() call fill().
  z_stream z_{};
  bool finished_ = false;
};

using Block = std::array<char, kBlock>;

std::string field(const Block& b, std::size_t offset, std::size_t size) {
  const char* start = b.data() + offset;
  // A name may take up its whole field with no NUL after it, so the length has to be bounded by
  // the field.
  return std::string(start, strnlen(start, size));
}

// An octal number (spaces and NULs around it), or GNU's base-256 form.
std::uint64_t number(const Block& b, std::size_t offset, std::size_t size, const char* name) {
  auto first = static_cast<unsigned char>(b[offset]);
  if (first & 0x80) {
    // In the base-256 form the first byte may carry only the marker bit; the value is taken from
    // the bytes after it, high byte first.
    if (first != 0x80) throw ArchiveReadError(std::string("negative or huge ") + name);
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < size; ++i) {
      // The top byte must be clear before the shift by 8, or its bits would be lost. A 12-byte
      // field has 11 value bytes, more than 64 bits hold.
      if (value >> 56) throw ArchiveReadError(std::string(name) + " out of range");
      value = (value << 8) | static_cast<unsigned char>(b[offset + i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < size && b[offset + i] == ' ') ++i;
  // An empty field reads as zero, as every tar reads it.
  std::uint64_t value = 0;
  // "0000644" runs through 6 and 52 to 420, which is octal 644.
  for (; i < size && b[offset + i] >= '0' && b[offset + i] <= '7'; ++i) {
    // Tested before the multiplication, which shifts the value up by three bits, so it cannot
    // wrap.
    if (value >> 60) throw ArchiveReadError(std::string(name) + " out of range");
    value = value * 8 + static_cast<unsigned>(b[offset + i] - '0');
  }
  // The digit loop stops at the first other character; an 8, a 9 or a letter is refused here
  // instead of silently shortening the number.
  for (; i < size; ++i) {
    if (b[offset + i] != ' ' && b[offset + i] != '\0')
      throw ArchiveReadError(std::string("malformed ") + name + " in a header");
  }
  return value;
}

// Sums all 512 bytes with the checksum field itself counted as eight spaces, as the writer did
// before filling it in. Some old writers added signed chars, so either sum is accepted; they
// differ only for bytes from 0x80 up: 0xE9 adds 233 or -23. A checksum field that does not parse
// throws from number().
bool checksum_ok(const Block& b) {
  std::uint64_t stored = number(b, 148, 8, "checksum");
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= 148 && i < 156;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(b[i]);
    unsigned_sum += u;
    signed_sum += in_field ? ' ' : static_cast<signed char>(b[i]);
  }
  return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

// The records of a pax extended header: "<length> <key>=<value>\n".
std::map<std::string, std::string> pax_records(const std::string& data) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data[at] == '\0') break;  // padding some writers leave
    std::size_t space = data.find(' ', at);
    if (space == std::string::npos || space == at || space - at > 20)
      throw ArchiveReadError("malformed extended header");
    std::uint64_t length = 0;
    for (std::size_t i = at; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') throw ArchiveReadError("malformed extended header");
      length = length * 10 + static_cast<unsigned>(data[i] - '0');
    }
    // The length counts its own digits, the space and the newline. The order matters: data is
    // indexed only once the length is known to fit.
    if (length <= space - at + 1 || length > data.size() - at || data[at + length - 1] != '\n')
      throw ArchiveReadError("malformed extended header");
    // For "12 path=abc\n" the space is at 2, so this takes 8 characters from 3: "path=abc".
    std::string record = data.substr(space + 1, at + length - 1 - (space + 1));
    // The first "=" ends the key, so a value may contain more of them.
    std::size_t eq = record.find('=');
    if (eq == std::string::npos || eq == 0) throw ArchiveReadError("malformed extended header");
    out[record.substr(0, eq)] = record.substr(eq + 1);
    at += length;
  }
  return out;
}

// At most 19 digits: the largest such number, just under 10^19, still fits in 64 bits, so stoull()
// cannot overflow. A sign is refused too.
std::uint64_t pax_number(const std::string& text, const char* name) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ArchiveReadError(std::string("malformed ") + name + " in an extended header");
  return std::stoull(text);
}

// next() and read() share remaining_ and padding_, which say how far the stream is from the next
// header. Each read of entry data must lower remaining_, or the following header is looked for in
// the wrong place.
class TarGzReader final : public ArchiveReader {
 public:
  explicit TarGzReader(const std::filesystem::path& path) : in_(path) {}

  bool next(ArchiveEntry& entry) override {
    // Moves to the next header whether the caller read all, part or none of the previous entry.
    skip_rest();
    // These last for one call, so they apply only to the entry that follows them; global_ outlives
    // the call.
    std::optional<std::string> long_name, long_link;
    std::map<std::string, std::string> pax;
    for (;;) {
      Block b;
      if (ended_ || !in_.read_exact(b.data(), kBlock)) {
        // No end marker at all: tar and bsdtar accept that; so do we, but
        // only at a block boundary.
        ended_ = true;
        return false;
      }
      if (std::all_of(b.begin(), b.end(), [](char c) { return c == 0; })) {
        // One zero block is enough, though tar writes two. The flag makes later calls return false
        // without reading on.
        ended_ = true;
        return false;
      }
      if (!checksum_ok(b)) throw ArchiveReadError("header checksum mismatch (damaged archive)");
      char type = b[156];
      std::uint64_t size = number(b, 124, 12, "size");
      // These headers describe a later entry: pax records ('x' for the next one, 'g' for all that
      // follow) and GNU's long name and long link. They are absorbed here and never reach the
      // caller.
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        std::string data = read_metadata(size);
        if (type == 'L') {
          long_name = data.substr(0, strnlen(data.data(), data.size()));
        } else if (type == 'K') {
          long_link = data.substr(0, strnlen(data.data(), data.size()));
        } else {
          for (auto& [key, value] : pax_records(data)) {
            if (type == 'x')
              pax[key] = value;
            else
              global_[key] = value;
          }
        }
        continue;
      }

      // Six bytes tell the formats apart: POSIX has a NUL after "ustar", GNU a space, which stays
      // in the string and fails the comparison below.
      std::string magic = field(b, 257, 6);
      entry = ArchiveEntry{};
      entry.path = field(b, 0, 100);
      // POSIX ustar splits long names into prefix and name; GNU's header
      // keeps other fields there.
      if (magic == "ustar" && b[263] == '0' && b[264] == '0') {
        std::string prefix = field(b, 345, 155);
        if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
      }
      entry.link = field(b, 157, 100);
      entry.mode = static_cast<unsigned>(number(b, 100, 8, "mode") & 07777);
      entry.mtime = static_cast<std::int64_t>(number(b, 136, 12, "time"));
      entry.size = size;
      // Later assignments win: the header's fields first, then global records, then this entry's
      // own, and GNU's long names last.
      std::map<std::string, std::string> records = global_;
      for (auto& [key, value] : pax) records[key] = value;
      if (auto it = records.find("path"); it != records.end()) entry.path = it->second;
      if (auto it = records.find("linkpath"); it != records.end()) entry.link = it->second;
      if (auto it = records.find("size"); it != records.end())
        entry.size = pax_number(it->second, "size");
      if (auto it = records.find("mtime"); it != records.end())
        entry.mtime = static_cast<std::int64_t>(
            pax_number(it->second.substr(0, it->second.find('.')), "time"));
      if (long_name) entry.path = *long_name;
      if (long_link) entry.link = *long_link;
      switch (type) {
        case '0':
        case '\0':
        // '7' is a contiguous file, read like an ordinary one; '\0' is how old archives mark a
        // file.
        case '7':
          entry.type = EntryType::file;
          break;
        case '1':
          entry.type = EntryType::hardlink;
          break;
        case '2':
          entry.type = EntryType::symlink;
          break;
        case '5':
          entry.type = EntryType::directory;
          break;
        default:
          entry.type = EntryType::other;  // devices, FIFOs, sparse files, volume labels
          break;
      }
      // Old archives mark directories by a trailing slash alone.
      if (entry.type == EntryType::file && !entry.path.empty() && entry.path.back() == '/')
        entry.type = EntryType::directory;
      remaining_ = entry.size;
      // 1000 bytes leave 488 in the last block and need 24 more; for 1024 the outer remainder
      // turns 512 into 0.
      padding_ = (kBlock - entry.size % kBlock) % kBlock;
      // Comes after remaining_ and padding_ are set, so any data behind such an entry is still
      // skipped although the caller sees a size of 0.
      if (entry.type != EntryType::file) entry.size = 0;
      data_is_file_ = entry.type == EntryType::file;
      return true;
    }
  }

  std::size_t read(char* buffer, std::size_t size) override {
    if (!data_is_file_) return 0;
    // Never reads past the entry's data; the padding is left to skip_rest(). A result of 0 means
    // the end of the data, or an entry that is no file.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    if (n == 0) return 0;
    if (!in_.read_exact(buffer, n)) throw ArchiveReadError("unexpected end of the archive");
    remaining_ -= n;
    return n;
  }

 private:
  void skip_rest() {
    // A compressed stream only goes forward, so skipped data has to be inflated and thrown away.
    std::array<char, 16 * 1024> scratch{};
    std::uint64_t left = remaining_ + padding_;
    while (left > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
      if (!in_.read_exact(scratch.data(), n))
        throw ArchiveReadError("unexpected end of the archive");
      left -= n;
    }
    remaining_ = padding_ = 0;
  }

  std::string read_metadata(std::uint64_t size) {
    // Checked before the allocation, since the size comes from the archive.
    if (size > kMaxMetadata) throw ArchiveReadError("extended header too large");
    std::string data(static_cast<std::size_t>(size), '\0');
    if (size && !in_.read_exact(data.data(), data.size()))
      throw ArchiveReadError("unexpected end of the archive");
    // The data is already consumed, so only the padding is left for skip_rest(), which brings the
    // stream to the next header.
    remaining_ = 0;
    padding_ = (kBlock - size % kBlock) % kBlock;
    skip_rest();
    return data;
  }

  GzipStream in_;
  // Records of 'g' headers, kept for the rest of the archive; a later one replaces them key by
  // key.
  std::map<std::string, std::string> global_;
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
  bool data_is_file_ = false;
  bool ended_ = false;
};

}  // namespace

// Throws ArchiveReadError if the file cannot be opened or zlib cannot start. Nothing is read yet,
// so damage in the contents shows only in next() and read().
std::unique_ptr<ArchiveReader> open_tar_gz(const std::filesystem::path& path) {
  return std::make_unique<TarGzReader>(path);
}

}  // namespace vandrel::updater
