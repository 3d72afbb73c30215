// Argument parsing is strict: every option at most once unless it may be
// repeated, nothing unknown, nothing missing; a usage error goes to standard
// error with the usage text and status 2, a failure with its reason and
// status 1.
#include "publisher/cli.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "base/app_identity.h"
#include "publisher/release_archive.h"
#include "publisher/update_repository.h"
#include "updater/version.h"

namespace vandrel::publisher {
namespace {

// Turns one command line into one call on the release archive or update repository code and
// reports the outcome as text and an exit status. The first argument picks a branch in run_cli;
// that branch lists its options as OptionSpec values, parse checks the rest of the line against
// them, and the small helpers convert the texts to paths, day counts and file lists. Nothing is
// kept between calls. Bad input travels as a UsageError and other failures as standard exceptions,
// both turned into a status at the end of run_cli.
constexpr const char* kUsage =
    "usage: vandrel-publish <command> <options>\n"
    "  vandrel-publish create --repo <dir> --keys <dir>\n"
    "      New update repository in <dir> (metadata/ and targets/, to be copied\n"
    "      to the update server) with new keys for root, targets, snapshot and\n"
    "      timestamp in the key folder, which must lie outside <dir>.\n"
    "  vandrel-publish add --repo <dir> --keys <dir> --archive <release.tar.gz>\n"
    "                      --version <version> [--change <text>]...\n"
    "      Publishes the release archive as Vandrel-<version>.tar.gz with its\n"
    "      change notes (one --change per note, in order) and signs it.\n"
    "  vandrel-publish publish --repo <dir> --keys <dir>\n"
    "      Renews the expiry of every role and signs them all again.\n"
    "  vandrel-publish renew-timestamp --repo <dir> --keys <dir> [--days <n>]\n"
    "      Signs a new timestamp valid for <n> days (default 7); needs only\n"
    "      the timestamp key.\n"
    "  vandrel-publish rotate-key --repo <dir> --keys <dir> --role <role>...\n"
    "      Replaces the key of root, targets, snapshot or timestamp (several\n"
    "      --role in one step); the old key file, if any, moves to\n"
    "      <keys>/retired/. A lost targets, snapshot or timestamp key is\n"
    "      replaced with the root key; roles signed again need their keys.\n"
    "  vandrel-publish export-key --repo <dir> --keys <dir> --role <role> --to <dir>\n"
    "      Copies the current key of targets, snapshot or timestamp into a\n"
    "      folder of its own (e.g. timestamp.key for renew-timestamp).\n"
    "  vandrel-publish archive --main <executable> --root <root.json> --output <release.tar.gz>\n"
    "                          [--platform linux|windows] [--file <file>]...\n"
    "      Writes a release archive holding the executable as \"main\" (as\n"
    "      \"main.exe\" with --platform windows), the update repository's trusted\n"
    "      root as \"root.json\", and each --file (the DLLs of a Windows build)\n"
    "      under its own name.\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Not derived from std::exception, so the two handlers in run_cli stay apart: this one leads to
// the usage text and status 2, the other to status 1.
struct UsageError {
  std::string what;
};

// The defaults describe an option that must be given exactly once. {"--days", false} may be left
// out, {"--file", false, true} may come any number of times, and {"--role", true, true} at least
// once.
struct OptionSpec {
  std::string name;
  bool required = true;
  bool repeated = false;
};

using Options = std::map<std::string, std::vector<std::string>>;

// Reads strict name and value pairs after the command in args[0], which the caller must have made
// sure exists. For add, "--change a --change b" ends up as one entry holding {a, b}, in the order
// given.
Options parse(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
  Options found;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    auto known = std::find_if(specs.begin(), specs.end(),
                              [&](const OptionSpec& s) { return s.name == name; });
    if (known == specs.end()) throw UsageError{"unknown argument " + name + " for " + args[0]};
    // The next argument is taken as the value whatever it looks like, so "--repo --keys" sets
    // --repo to "--keys"; only the end of the line counts as a missing value.
    if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
    auto& values = found[name];
    if (!values.empty() && !known->repeated) throw UsageError{name + " given twice"};
    values.push_back(args[i + 1]);
  }
  // An entry exists in found only if a value was stored for it, so counting the name is enough.
  // The first missing option in spec order is the one reported.
  for (const auto& option : specs)
    if (option.required && !found.count(option.name))
      throw UsageError{option.name + " missing for " + args[0]};
  return found;
}

// Fits required options, which parse guarantees. For an optional one the caller must check count()
// first, since at() throws std::out_of_range on an absent name and that would end as status 1
// instead of a usage error.
std::string one(const Options& o, const std::string& name) { return o.at(name).front(); }

RepositoryPaths paths_of(const Options& o) { return {one(o, "--repo"), one(o, "--keys")}; }

std::chrono::days days_of(const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is not part of the number, so "7d" parses as 7
  // but leaves end short of the text and is refused. Empty text and numbers too large for an int
  // set ec, and "-1" fails the range.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 3660)
    throw UsageError{"--days must be a whole number from 1 to 3660, not \"" + text + "\""};
  return std::chrono::days(n);
}

const std::vector<OptionSpec> kRepoOptions = {{"--repo"}, {"--keys"}};

// Puts the repository options ahead of the command's own, so a missing --repo or --keys is
// reported before anything else that is missing.
std::vector<OptionSpec> with_repo(std::vector<OptionSpec> more) {
  more.insert(more.begin(), kRepoOptions.begin(), kRepoOptions.end());
  return more;
}

// An output named as a release of this program must hold a program of that
// version (a build whose version changed since its archive name was worked
// out, say).
void check_archive_name(const std::filesystem::path& output, const std::filesystem::path& main) {
  std::optional<updater::Version> named =
      updater::parse_release_name(APP_NAME, output.filename().string());
  // A file name that does not parse as a release name makes no promise about the version, so the
  // program is not looked at.
  if (!named) return;
  std::vector<std::string> marks = release_marks_in(main);
  // Every mark found has to agree, and a program without marks passes. One that does not parse
  // leaves held empty and counts as a mismatch, so its text still appears in the error.
  for (const auto& mark : marks) {
    std::optional<updater::Version> held;
    try {
      held = updater::parse_version(mark);
    } catch (const updater::VersionError&) {
    }
    if (!held || !(*held == *named))
      throw PublishError("the program " + main.string() + " holds version " + mark +
                         ", but the archive is to be named " + output.filename().string());
  }
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Taken once, so that all a command signs is dated from the same moment.
  const auto now = std::chrono::system_clock::now();
  const Expiry expiry;
  try {
    if (args.empty()) throw UsageError{"no command"};
    const std::string& command = args[0];
    if (command == "help" || command == "--help" || command == "-h") {
      out << kUsage;
      return 0;
    }
    if (command == "archive") {
      auto o = parse(
          args,
          {{"--main"}, {"--root"}, {"--output"}, {"--platform", false}, {"--file", false, true}});
      ReleasePlatform platform = ReleasePlatform::Linux;
      if (o.count("--platform")) {
        const std::string name = one(o, "--platform");
        if (name == "windows")
          platform = ReleasePlatform::Windows;
        else if (name != "linux")
          throw UsageError{"--platform must be linux or windows, not \"" + name + "\""};
      }
      std::vector<std::filesystem::path> files;
      if (o.count("--file"))
        for (const auto& f : o.at("--file")) files.emplace_back(f);
      // Comes before the writing, so a version mismatch leaves no archive behind under the wrong
      // name.
      check_archive_name(one(o, "--output"), one(o, "--main"));
      write_release_archive(one(o, "--output"),
                            program_release(one(o, "--main"), one(o, "--root"), platform, files));
      out << "release archive written: " << one(o, "--output") << "\n";
      return 0;
    }
    if (command == "create") {
      auto o = parse(args, kRepoOptions);
      RepositoryPaths p = paths_of(o);
      create_repository(p, expiry, now);
      out << "update repository created in " << p.repo_dir.string() << "\n"
          << "keys written to " << p.key_dir.string()
          << " (keep this folder offline and never publish it)\n"
          << "the trusted root to ship: " << (p.metadata_dir() / "root.json").string() << "\n";
      return 0;
    }
    if (command == "add") {
      auto o = parse(args, with_repo({{"--archive"}, {"--version"}, {"--change", false, true}}));
      std::vector<std::string> changes =
          o.count("--change") ? o.at("--change") : std::vector<std::string>{};
      std::string name = add_release(paths_of(o), APP_NAME, one(o, "--archive"),
                                     one(o, "--version"), changes, expiry, now);
      out << "release " << name << " published in " << one(o, "--repo") << "\n";
      return 0;
    }
    if (command == "publish") {
      auto o = parse(args, kRepoOptions);
      publish_repository(paths_of(o), expiry, now);
      out << "every role signed again in " << one(o, "--repo") << "\n";
      return 0;
    }
    if (command == "renew-timestamp") {
      auto o = parse(args, with_repo({{"--days", false}}));
      // The fallback is the timestamp period in Expiry; the message below prints whichever number
      // was used.
      std::chrono::days days = o.count("--days") ? days_of(one(o, "--days")) : expiry.timestamp;
      renew_timestamp(paths_of(o), days, now);
      out << "timestamp renewed for " << days.count() << " days in " << one(o, "--repo") << "\n";
      return 0;
    }
    if (command == "rotate-key") {
      auto o = parse(args, with_repo({{"--role", true, true}}));
      // All roles are checked before any key is touched, so one misspelt --role fails the command
      // with nothing rotated.
      for (const auto& role : o.at("--role"))
        if (std::find(kTopLevelRoles.begin(), kTopLevelRoles.end(), role) == kTopLevelRoles.end())
          throw UsageError{"--role must be root, targets, snapshot or timestamp, not \"" + role +
                           "\""};
      for (const auto& [role, keyid] : rotate_keys(paths_of(o), o.at("--role"), expiry, now))
        out << "new " << role << " key " << keyid << " in use in " << one(o, "--repo") << "\n";
      return 0;
    }
    if (command == "export-key") {
      auto o = parse(args, with_repo({{"--role"}, {"--to"}}));
      const std::string role = one(o, "--role");
      // Narrower than the check for rotate-key: root is refused here, so this command does not
      // copy the root key.
      if (role != "targets" && role != "snapshot" && role != "timestamp")
        throw UsageError{"--role must be targets, snapshot or timestamp, not \"" + role + "\""};
      std::filesystem::path file = export_key(paths_of(o), role, one(o, "--to"));
      out << "the current " << role << " key copied to " << file.string()
          << " (copy it again after every rotate-key --role " << role << ")\n";
      return 0;
    }
    // Each branch above returns, so only a command that matched none of them gets here.
    throw UsageError{"unknown command " + command};
  } catch (const UsageError& e) {
    err << "vandrel-publish: " << e.what << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    err << "vandrel-publish: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vandrel::publisher
