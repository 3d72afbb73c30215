// tuf-conformance-client: the command-line client that the public TUF
// client conformance suite drives. Exit status 0 on success, 1 on any
// failure (usage errors included), the reason on standard error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tuf/encoding.h"
#include "tuf/storage.h"
#include "tuf/updater.h"

namespace {

namespace tuf = vandrel::tuf;

// Turns a command line into one of three operations on a TUF client and reports the outcome as an
// exit status. parse_args() checks the whole command line before anything is touched and hands
// run() a filled Args. For init, run() only copies the trusted root into the metadata directory;
// otherwise it builds an Updater, refreshes the metadata and then fetches the named targets.
// Failures travel as exceptions up to main(), which alone prints them.
constexpr const char* kUsage =
    "usage: tuf-conformance-client --metadata-dir DIR init TRUSTED_ROOT\n"
    "       tuf-conformance-client --metadata-url URL --metadata-dir DIR refresh\n"
    "       tuf-conformance-client --metadata-url URL --metadata-dir DIR --target-name NAME...\n"
    "                              --target-dir DIR --target-base-url URL download\n";

struct Args {
  std::string metadata_dir, metadata_url, target_dir, target_base_url, command, trusted_root;
  std::vector<std::string> target_names;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Args parse_args(int argc, char** argv) {
  Args a;
  int i = 1;
  for (; i < argc; ++i) {
    std::string opt = argv[i];
    // The first argument without a leading "--" ends the options and is the command, so options
    // placed after the command are refused below as surplus arguments.
    if (opt.rfind("--", 0) != 0) break;
    if (i + 1 >= argc) throw UsageError("option " + opt + " needs a value");
    // The next argument is taken as the value whatever it looks like, even if it starts with "--".
    // A repeated option keeps its last value, except --target-name, which collects them all.
    std::string value = argv[++i];
    if (opt == "--metadata-dir")
      a.metadata_dir = value;
    else if (opt == "--metadata-url")
      a.metadata_url = value;
    else if (opt == "--target-dir")
      a.target_dir = value;
    else if (opt == "--target-base-url")
      a.target_base_url = value;
    else if (opt == "--target-name")
      a.target_names.push_back(value);
    else
      throw UsageError("unknown option " + opt);
  }
  if (i >= argc) throw UsageError("no command");
  a.command = argv[i++];
  if (a.metadata_dir.empty()) throw UsageError("--metadata-dir is required");
  if (a.command == "init") {
    // `i` is already past the command: for "--metadata-dir D init R" argc is 5 and i is 4, so
    // exactly one argument is left.
    if (i + 1 != argc) throw UsageError("init takes exactly one TRUSTED_ROOT");
    a.trusted_root = argv[i];
    return a;
  }
  if (i != argc) throw UsageError("unexpected argument " + std::string(argv[i]));
  if (a.command != "refresh" && a.command != "download")
    throw UsageError("unknown command " + a.command);
  if (a.metadata_url.empty()) throw UsageError("--metadata-url is required");
  if (a.command == "download" &&
      (a.target_names.empty() || a.target_dir.empty() || a.target_base_url.empty()))
    throw UsageError("download needs --target-name, --target-dir and --target-base-url");
  return a;
}

void run(const Args& a) {
  if (a.command == "init") {
    // The size limit comes from a default UpdaterConfig, as init builds no Updater. Reading comes
    // before creating the directory, so an unreadable root leaves no trace on disk.
    auto bytes = tuf::read_file_capped(a.trusted_root, tuf::UpdaterConfig{}.root_max_length);
    if (!bytes)
      throw tuf::Error(tuf::ErrorKind::not_found, "cannot read trusted root " + a.trusted_root);
    std::filesystem::create_directories(a.metadata_dir);
    tuf::write_file_atomic(std::filesystem::path(a.metadata_dir) / "root.json", *bytes);
    return;
  }
  tuf::UpdaterConfig config;
  config.metadata_dir = a.metadata_dir;
  config.metadata_base_url = a.metadata_url;
  config.target_dir = a.target_dir;
  config.target_base_url = a.target_base_url;
  tuf::Updater updater(config);
  updater.refresh();
  for (const auto& name : a.target_names) {
    auto info = updater.get_targetinfo(name);
    // The first unlisted name ends the run; targets handled before it stay on disk and later names
    // are not tried.
    if (!info)
      throw tuf::Error(tuf::ErrorKind::not_found,
                       "target \"" + name + "\" is not listed by any trusted role");
    if (!updater.find_cached_target(*info)) updater.download_target(*info);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(parse_args(argc, argv));
    return 0;
  } catch (const UsageError& e) {
    // UsageError derives from std::exception, so its handler must come first or the usage text
    // would not be printed.
    std::cerr << "tuf-conformance-client: " << e.what() << "\n" << kUsage;
  } catch (const std::exception& e) {
    std::cerr << "tuf-conformance-client: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "tuf-conformance-client: unknown failure\n";
  }
  return 1;
}
