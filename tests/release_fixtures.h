// Test fixtures for the update client: release archives written with
// libarchive at test time, and a fake trusted repository whose downloads
// can be made to fail verification.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/release_mark.h"
#include "updater/release_source.h"

namespace vandrel::test {

// One entry of an archive to build.
struct TarEntry {
  enum Type { file, directory, symlink, hardlink, chardev, blockdev, fifo } type = file;
  std::string path;
  std::string content;  // files
  std::string link;     // symlink or hardlink target
  int mode = 0644;
};

inline TarEntry file_entry(std::string path, std::string content, int mode = 0644) {
  return {TarEntry::file, std::move(path), std::move(content), {}, mode};
}
inline TarEntry dir_entry(std::string path) {
  return {TarEntry::directory, std::move(path), {}, {}, 0755};
}
inline TarEntry symlink_entry(std::string path, std::string target) {
  return {TarEntry::symlink, std::move(path), {}, std::move(target), 0777};
}
inline TarEntry hardlink_entry(std::string path, std::string target) {
  return {TarEntry::hardlink, std::move(path), {}, std::move(target), 0644};
}

// A shell script standing in for the agent's executable: it carries the
// release version mark of `version` as the real one does, then runs `body`.
inline std::string stand_in_main(const std::string& version, const std::string& body = "") {
  return "#!/bin/sh\n# " + std::string(RELEASE_MARK_PREFIX) + version +
         std::string(RELEASE_MARK_SUFFIX) + "\n" + body;
}

// Writes a gzip-compressed pax tar archive holding `entries` in order.
inline void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case TarEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case TarEntry::chardev:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
      case TarEntry::blockdev:
        archive_entry_set_filetype(entry, AE_IFBLK);
        archive_entry_set_rdev(entry, 0x0801);
        break;
      case TarEntry::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == TarEntry::file && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The repository behind the fake source, shared by every source it makes.
struct FakeRepository {
  struct Item {
    updater::ReleaseTarget target;
    std::string bytes;  // the archive as published
  };
  std::vector<Item> items;
  std::set<std::string> tampered;    // downloads of these fail verification
  std::string refresh_failure;       // non-empty: refresh throws this
  std::uint64_t chunk = 4096;        // progress reported every `chunk` bytes
  std::function<void()> on_refresh;  // runs inside refresh (to hold a check there)

  std::mutex mutex;
  int refreshes = 0;
  int downloads = 0;
  std::vector<updater::ReleaseSourceConfig> configs;

  // Publishes an archive file under `name`, with `custom` as its custom object.
  void publish(const std::string& name, const std::filesystem::path& archive,
               nlohmann::ordered_json custom = nullptr) {
    std::string bytes = file_bytes(archive);
    items.push_back(
        {updater::ReleaseTarget{name, bytes.size(), std::move(custom), {}}, std::move(bytes)});
  }
};

class FakeReleaseSource final : public updater::ReleaseSource {
 public:
  FakeReleaseSource(std::shared_ptr<FakeRepository> repo, updater::ReleaseSourceConfig config)
      : repo_(std::move(repo)), config_(std::move(config)) {}

  void refresh() override {
    {
      std::lock_guard guard(repo_->mutex);
      ++repo_->refreshes;
    }
    if (repo_->on_refresh) repo_->on_refresh();
    if (!repo_->refresh_failure.empty()) throw updater::UpdateError(repo_->refresh_failure);
  }

  std::vector<updater::ReleaseTarget> targets() override {
    std::vector<updater::ReleaseTarget> out;
    for (const auto& item : repo_->items) out.push_back(item.target);
    return out;
  }

  std::filesystem::path download(const updater::ReleaseTarget& target,
                                 const updater::ProgressCallback& progress) override {
    {
      std::lock_guard guard(repo_->mutex);
      ++repo_->downloads;
    }
    for (const auto& item : repo_->items) {
      if (item.target.name != target.name) continue;
      std::uint64_t so_far = 0;
      do {
        so_far = std::min<std::uint64_t>(so_far + repo_->chunk, item.bytes.size());
        if (progress) progress(so_far, item.target.length);
      } while (so_far < item.bytes.size());
      if (repo_->tampered.count(target.name)) {
        throw updater::UpdateError("target " + target.name +
                                   ": hash does not match the trusted metadata");
      }
      auto path = config_.target_dir / target.name;
      std::ofstream(path, std::ios::binary) << item.bytes;
      return path;
    }
    throw updater::UpdateError("target " + target.name + " is not in the trusted metadata");
  }

 private:
  std::shared_ptr<FakeRepository> repo_;
  updater::ReleaseSourceConfig config_;
};

inline updater::ReleaseSourceFactory fake_factory(std::shared_ptr<FakeRepository> repo) {
  return
      [repo](
          const updater::ReleaseSourceConfig& config) -> std::unique_ptr<updater::ReleaseSource> {
        {
          std::lock_guard guard(repo->mutex);
          repo->configs.push_back(config);
        }
        return std::make_unique<FakeReleaseSource>(repo, config);
      };
}

}  // namespace vandrel::test
