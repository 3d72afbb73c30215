// The settings: the resolved locations of every platform, packaged and in
// development, the addresses, the failures, and the real load.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "app_error_matchers.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

const char* const kServer = "https://updates.example.test";

SettingsInputs windows(bool frozen) {
  SettingsInputs in;
  in.system_name = "Windows";
  in.on_windows = true;
  in.env = {{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"},
            {"ProgramFiles", "C:\\Program Files"},
            {"PROGRAMDATA", "C:\\ProgramData"}};
  in.home_dir = "C:\\Users\\ann";
  in.module_dir = frozen ? "C:\\Program Files\\Vandrel\\app" : "C:\\src\\vandrel\\src\\app";
  in.frozen = frozen;
  in.update_server = kServer;
  in.read_repo_dir = [](const std::string& root) { return root + "\\deploy\\repo"; };
  return in;
}

SettingsInputs mac(bool frozen) {
  SettingsInputs in;
  in.system_name = "Darwin";
  in.on_mac = true;
  in.home_dir = "/Users/ann";
  in.module_dir = frozen ? "/Applications/Vandrel/app" : "/Users/ann/vandrel/src/app";
  in.frozen = frozen;
  in.update_server = kServer;
  in.read_repo_dir = [](const std::string& root) { return root + "/deploy/repo"; };
  return in;
}

SettingsInputs linux(bool frozen) {
  SettingsInputs in;
  in.system_name = "Linux";
  in.home_dir = "/home/ann";
  in.module_dir = frozen ? "/opt/Vandrel/app" : "/home/ann/vandrel/src/app";
  in.frozen = frozen;
  in.update_server = kServer;
  in.read_repo_dir = [](const std::string& root) { return root + "/deploy/repo"; };
  return in;
}

struct Case {
  const char* name;
  SettingsInputs inputs;
  const char* global_or_local;
  // Expected values.
  const char* programs_dir;
  const char* data_dir;
  const char* install_dir;
  const char* update_cache_dir;
  const char* trusted_root_src;
  const char* platform_part;  // of the addresses; nullptr: none
};

std::string under(const std::string& dir, const char* sep,
                  std::initializer_list<const char*> parts) {
  std::string out = dir;
  for (const char* p : parts) out += std::string(sep) + p;
  return out;
}

TEST(Settings, ResolvedLocationsOfEveryPlatform) {
  const std::string win_local = "C:\\Users\\ann\\AppData\\Local";
  const Case cases[] = {
      {"windows packaged GLOBAL", windows(true), "GLOBAL", "C:\\Program Files", "C:\\ProgramData",
       "C:\\Program Files\\Vandrel", "C:\\ProgramData\\Vandrel\\update_cache",
       "C:\\Program Files\\Vandrel\\root.json", "windows"},
      {"windows packaged LOCAL", windows(true), "LOCAL", "C:\\Users\\ann\\AppData\\Local\\Programs",
       "C:\\Users\\ann\\AppData\\Local", "C:\\Users\\ann\\AppData\\Local\\Programs\\Vandrel",
       "C:\\Users\\ann\\AppData\\Local\\Vandrel\\update_cache",
       "C:\\Program Files\\Vandrel\\root.json", "windows"},
      {"windows packaged local", windows(true), "local", "C:\\Program Files", "C:\\ProgramData",
       "C:\\Program Files\\Vandrel", "C:\\ProgramData\\Vandrel\\update_cache",
       "C:\\Program Files\\Vandrel\\root.json", "windows"},
      {"windows development", windows(false), "GLOBAL", "C:\\src\\vandrel\\bin",
       "C:\\src\\vandrel\\bin", "C:\\src\\vandrel\\bin\\Vandrel",
       "C:\\src\\vandrel\\bin\\Vandrel\\update_cache",
       "C:\\src\\vandrel\\deploy\\repo\\metadata\\root.json", "windows"},
      {"mac packaged GLOBAL", mac(true), "GLOBAL", "/Applications", "/Library",
       "/Applications/Vandrel", "/Library/Vandrel/update_cache", "/Applications/Vandrel/root.json",
       nullptr},
      {"mac packaged LOCAL", mac(true), "LOCAL", "/Users/ann/Applications", "/Users/ann/Library",
       "/Users/ann/Applications/Vandrel", "/Users/ann/Library/Vandrel/update_cache",
       "/Applications/Vandrel/root.json", nullptr},
      {"mac packaged local", mac(true), "local", "/Applications", "/Library",
       "/Applications/Vandrel", "/Library/Vandrel/update_cache", "/Applications/Vandrel/root.json",
       nullptr},
      {"mac development", mac(false), "LOCAL", "/Users/ann/vandrel/bin", "/Users/ann/vandrel/bin",
       "/Users/ann/vandrel/bin/Vandrel", "/Users/ann/vandrel/bin/Vandrel/update_cache",
       "/Users/ann/vandrel/deploy/repo/metadata/root.json", nullptr},
      {"linux packaged GLOBAL", linux(true), "GLOBAL", "/opt", "/opt", "/opt/Vandrel",
       "/opt/Vandrel/update_cache", "/opt/Vandrel/root.json", "linux"},
      {"linux packaged LOCAL", linux(true), "LOCAL", "/usr/local", "/usr/local",
       "/usr/local/Vandrel", "/usr/local/Vandrel/update_cache", "/opt/Vandrel/root.json", "linux"},
      {"linux packaged local", linux(true), "local", "/opt", "/opt", "/opt/Vandrel",
       "/opt/Vandrel/update_cache", "/opt/Vandrel/root.json", "linux"},
      {"linux development", linux(false), "GLOBAL", "/home/ann/vandrel/bin",
       "/home/ann/vandrel/bin", "/home/ann/vandrel/bin/Vandrel",
       "/home/ann/vandrel/bin/Vandrel/update_cache",
       "/home/ann/vandrel/deploy/repo/metadata/root.json", "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    Settings s = compute_settings(c.inputs, out, c.global_or_local);
    const char* sep = c.inputs.on_windows ? "\\" : "/";
    EXPECT_EQ(out.str(), c.inputs.module_dir + "\n");
    EXPECT_EQ(s.APP_NAME, "Vandrel");
    EXPECT_EQ(s.APP_VERSION, "5.0");
    EXPECT_EQ(s.MODULE_DIR, c.inputs.module_dir);
    EXPECT_EQ(s.FROZEN, c.inputs.frozen);
    EXPECT_EQ(s.GLOBAL_OR_LOCAL, c.global_or_local);
    EXPECT_EQ(s.PROGRAMS_DIR, c.programs_dir);
    EXPECT_EQ(s.DATA_DIR, c.data_dir);
    EXPECT_EQ(s.INSTALL_DIR, c.install_dir);
    EXPECT_EQ(s.UPDATE_CACHE_DIR, c.update_cache_dir);
    EXPECT_EQ(s.METADATA_DIR, under(c.update_cache_dir, sep, {"metadata"}));
    EXPECT_EQ(s.TARGET_DIR, under(c.update_cache_dir, sep, {"targets"}));
    EXPECT_EQ(s.TRUSTED_ROOT_DST, under(c.update_cache_dir, sep, {"metadata", "root.json"}));
    EXPECT_EQ(s.TRUSTED_ROOT_SRC, c.trusted_root_src);
    if (c.platform_part) {
      std::string base = std::string(kServer) + "/vandrel/" + c.platform_part;
      EXPECT_EQ(s.METADATA_BASE_URL, base + "/metadata/");
      EXPECT_EQ(s.TARGET_BASE_URL, base + "/targets/");
    } else {
      EXPECT_FALSE(s.METADATA_BASE_URL.has_value());
      EXPECT_FALSE(s.TARGET_BASE_URL.has_value());
    }
    EXPECT_EQ(s.ON_LINUX, c.inputs.system_name == "Linux");
  }
}

TEST(Settings, PerPlatformDirectories) {
  std::ostringstream out;
  Settings w = compute_settings(windows(true), out);
  EXPECT_EQ(w.PER_USER_DATA_DIR, "C:\\Users\\ann\\AppData\\Local");
  EXPECT_EQ(w.PER_USER_PROGRAMS_DIR, "C:\\Users\\ann\\AppData\\Local\\Programs");
  EXPECT_EQ(w.PER_MACHINE_PROGRAMS_DIR, "C:\\Program Files");
  EXPECT_EQ(w.PER_MACHINE_DATA_DIR, "C:\\ProgramData");
  EXPECT_EQ(w.DEV_DIR, "C:\\Program Files\\bin");
  Settings l = compute_settings(linux(true), out);
  EXPECT_EQ(l.PER_USER_DATA_DIR, "/usr/local");
  EXPECT_EQ(l.PER_USER_PROGRAMS_DIR, "/usr/local");
  EXPECT_EQ(l.PER_MACHINE_PROGRAMS_DIR, "/opt");
  EXPECT_EQ(l.PER_MACHINE_DATA_DIR, "/opt");
}

TEST(Settings, UpdateServerOriginMakesBothAddressesOrNone) {
  const std::pair<const char*, const char*> origins[] = {
      {"https://updates.example.test", "https://updates.example.test/vandrel/linux/"},
      {"https://updates.example.test/", "https://updates.example.test/vandrel/linux/"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/vandrel/linux/"},
  };
  for (const auto& [origin, base] : origins) {
    SCOPED_TRACE(origin);
    auto in = linux(true);
    in.update_server = origin;
    std::ostringstream out;
    Settings s = compute_settings(in, out);
    EXPECT_EQ(s.METADATA_BASE_URL, std::string(base) + "metadata/");
    EXPECT_EQ(s.TARGET_BASE_URL, std::string(base) + "targets/");
  }
  auto in = linux(true);
  in.update_server = "";
  std::ostringstream out;
  EXPECT_FALSE(compute_settings(in, out).METADATA_BASE_URL.has_value());
  for (const char* bad :
       {"http://updates.example.test", "https://", "https://host/path", "updates.example.test"}) {
    SCOPED_TRACE(bad);
    in.update_server = bad;
    EXPECT_THAT([&] { compute_settings(in, out); }, test::throws_error(ErrorKind::settings));
  }
}

TEST(Settings, FailuresComeAfterTheModuleDirLine) {
  auto other = linux(true);
  other.system_name = "FreeBSD";
  std::ostringstream out;
  try {
    compute_settings(other, out);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::settings);
    EXPECT_STREQ(e.what(), "Unsupported platform");
  }
  EXPECT_EQ(out.str(), "/opt/Vandrel/app\n");

  for (const char* name : {"LOCALAPPDATA", "ProgramFiles", "PROGRAMDATA"}) {
    auto in = windows(true);
    in.env.erase(name);
    try {
      compute_settings(in, out);
      FAIL() << "no error without " << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::settings);
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, PathJoinAndParentPerNotation) {
  EXPECT_EQ(join_path(PathStyle::Windows, "C:\\Program Files", "Vandrel"),
            "C:\\Program Files\\Vandrel");
  EXPECT_EQ(join_path(PathStyle::Windows, "C:\\", "Vandrel"), "C:\\Vandrel");
  EXPECT_EQ(join_path(PathStyle::Windows, "C:/x/", "y"), "C:/x/y");
  EXPECT_EQ(join_path(PathStyle::Posix, "/opt", "Vandrel"), "/opt/Vandrel");
  EXPECT_EQ(join_path(PathStyle::Posix, "/", "opt"), "/opt");
  EXPECT_EQ(parent_path(PathStyle::Windows, "C:\\a\\b"), "C:\\a");
  EXPECT_EQ(parent_path(PathStyle::Windows, "C:\\a"), "C:\\");
  EXPECT_EQ(parent_path(PathStyle::Windows, "C:/a/b/"), "C:/a");
  EXPECT_EQ(parent_path(PathStyle::Posix, "/a//b/"), "/a");
  EXPECT_EQ(parent_path(PathStyle::Posix, "/a"), "/");
  EXPECT_EQ(parent_path(PathStyle::Posix, "a\\b"), "");
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
// This platform's separator, and a path's text in its notation.
const std::string kSep = kWindows ? "\\" : "/";
std::string native(const std::filesystem::path& p) {
  return utf8_text(std::filesystem::path(p).make_preferred());
}

TEST(Settings, RepoDirFromTheDeploymentSettings) {
  test::TempDir tree;
  const std::string root = native(tree.path());
  EXPECT_THAT([&] { read_repo_settings(root); },
              test::throws_error(ErrorKind::settings));  // no file
  std::filesystem::create_directories(tree / "deploy");
  const std::pair<const char*, std::string> cases[] = {
      {R"({"REPO_DIR": "bin/update_repository"})",
       root + kSep + "bin" + kSep + "update_repository"},
      kWindows ? std::pair<const char*, std::string>{R"({"REPO_DIR": "D:\\srv\\repo\\"})",
                                                     "D:\\srv\\repo\\"}
               : std::pair<const char*, std::string>{R"({"REPO_DIR": "/srv/repo/"})", "/srv/repo/"},
  };
  for (const auto& [json, expected] : cases) {
    test::write_file(tree / "deploy" / "repo_settings.json", json);
    EXPECT_EQ(read_repo_settings(root), expected);
  }
  for (const char* bad : {"{}", R"({"REPO_DIR": 3})", "[", R"({"REPO_DIR": ""})"}) {
    test::write_file(tree / "deploy" / "repo_settings.json", bad);
    try {
      read_repo_settings(root);
      FAIL() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::settings);
      EXPECT_NE(std::string(e.what()).find("repo_settings.json"), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, BuildAwayFromItsTreeRunsWithoutUpdates) {
  auto in = linux(false);
  in.read_repo_dir = [](const std::string& root) -> std::string {
    throw Error(ErrorKind::settings,
                "cannot read deployment settings " + root + "/deploy/repo_settings.json");
  };
  std::ostringstream out;
  Settings s = compute_settings(in, out);
  EXPECT_EQ(s.TRUSTED_ROOT_SRC, "");
  EXPECT_EQ(s.NO_UPDATES_REASON,
            "this build is neither a packaged installation (no root.json beside its executable) "
            "nor a development run in its source tree /home/ann/vandrel (cannot read deployment "
            "settings /home/ann/vandrel/deploy/repo_settings.json)");
  EXPECT_EQ(s.INSTALL_DIR, "/home/ann/vandrel/bin/Vandrel");
  // Packaged and development runs with their tree can check.
  EXPECT_EQ(compute_settings(linux(false), out).NO_UPDATES_REASON, "");
  EXPECT_EQ(compute_settings(linux(true), out).NO_UPDATES_REASON, "");
  // Only a failure to read the deployment settings means "no updates"; any
  // other failure of the reader stops the settings.
  in.read_repo_dir = [](const std::string&) -> std::string {
    throw Error(ErrorKind::config, "not about the deployment settings");
  };
  EXPECT_THAT([&] { compute_settings(in, out); }, test::throws_error(ErrorKind::config));
}

TEST(Settings, DevelopmentInstallUnderBinIsNoPackagedInstallation) {
  test::TempDir dir;
  const auto tree = std::filesystem::canonical(dir.path()) / "tree";
  std::filesystem::create_directories(tree / "bin" / "Vandrel" / "sub");
  std::filesystem::create_directories(tree / "deploy");
  std::filesystem::create_directories(dir / "elsewhere" / "Vandrel");
  test::write_file(tree / "deploy" / "repo_settings.json", R"({"REPO_DIR":"bin/repo"})");
  struct Case {
    std::filesystem::path exe_dir, root;
    bool expected;
    bool through_link;
  };
  const Case cases[] = {
      {tree / "bin" / "Vandrel", tree, true, false},
      {tree / "bin" / "Vandrel" / "", tree, true, false},
      {dir / "link" / "bin" / "Vandrel", tree, true, true},
      {tree / "bin" / "Vandrel", dir / "link", true, true},
      {tree / "bin" / "Vandrel" / "sub", tree, false, false},
      {tree / "bin", tree, false, false},
      {dir / "elsewhere" / "Vandrel", tree, false, false},
      {tree / "bin" / "Vandrel", dir / "elsewhere", false, false},  // no tree there
  };
  // Links to directories need a privilege on Windows that wine lacks.
  std::error_code no_links;
  std::filesystem::create_directory_symlink(tree, dir / "link", no_links);
  if (!kWindows) {
    ASSERT_FALSE(no_links) << no_links.message();
  }
  for (const auto& c : cases) {
    if (c.through_link && no_links) continue;
    EXPECT_EQ(is_development_install(c.exe_dir, c.root), c.expected)
        << c.exe_dir << " in " << c.root;
  }
  std::filesystem::remove(tree / "deploy" / "repo_settings.json");
  EXPECT_FALSE(is_development_install(tree / "bin" / "Vandrel", tree)) << "the tree is gone";
}

// What settings_probe prints, without the line ends' carriage returns
// (Windows' text output).
struct Probe {
  std::string module_dir, frozen, install_dir, update_cache_dir, per_user_programs_dir,
      trusted_root_src;
  std::string text() const {
    return module_dir + "\nFROZEN=" + frozen + "\nMODULE_DIR=" + module_dir +
           "\nINSTALL_DIR=" + install_dir + "\nUPDATE_CACHE_DIR=" + update_cache_dir +
           "\nPER_USER_PROGRAMS_DIR=" + per_user_programs_dir +
           "\nTRUSTED_ROOT_SRC=" + trusted_root_src + "\n";
  }
};

std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// The three variables that a Windows run takes its places from; the other
// platforms do not read them.
const std::map<std::string, std::string> kWindowsPlaces = {
    {"LOCALAPPDATA", "D:\\Profiles\\ann\\Local"},
    {"ProgramFiles", "D:\\Apps"},
    {"PROGRAMDATA", "D:\\Shared"},
};
// Wine sets ProgramFiles in every program it starts, whatever environment
// the program was given: there the run sees the system's value.
std::string program_files_seen() {
  if (!test::under_wine()) return kWindowsPlaces.at("ProgramFiles");
  const char* system = std::getenv("ProgramFiles");
  return system ? system : "";
}

TEST(Settings, DevelopmentBuildLoadsFromTheSourceTree) {
  test::RunOptions o;
  o.env_overrides = kWindowsPlaces;
  auto result = test::run({SETTINGS_PROBE}, o);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto root = std::filesystem::canonical(test::source_dir());
  const std::string install = native(root / "bin" / "Vandrel");
  EXPECT_EQ(without_cr(result.out),
            (Probe{native(root / "src" / "app"), "false", install, install + kSep + "update_cache",
                   kWindows ? "D:\\Profiles\\ann\\Local\\Programs" : "/usr/local",
                   native(root / "bin" / "update_repository" / "metadata" / "root.json")})
                .text());
}

// A copy of the probe as the executable of a release, with root.json and
// (on Windows) the libraries it loads beside it.
std::filesystem::path packaged_probe(const std::filesystem::path& release) {
  std::filesystem::create_directories(release);
  const std::filesystem::path probe = SETTINGS_PROBE;
  const auto main = release / (kWindows ? "main.exe" : "main");
  std::filesystem::copy_file(probe, main);
  if (kWindows)
    for (const auto& entry : std::filesystem::directory_iterator(probe.parent_path()))
      if (entry.path().extension() == ".dll")
        std::filesystem::copy_file(entry.path(), release / entry.path().filename());
  test::write_file(release / "root.json", "{}");
  return main;
}

TEST(Settings, PackagedWhenRootJsonLiesBesideTheExecutable) {
  test::TempDir dir;
  const auto release = std::filesystem::canonical(dir.path()) / "release";
  auto main = packaged_probe(release);
  if (!kWindows) {
    // Started through a link from elsewhere: the link is resolved.
    std::filesystem::create_symlink(main, dir / "link");
    main = dir / "link";
  }
  test::RunOptions o;
  o.env_overrides = kWindowsPlaces;
  auto result = test::run({main.string()}, o);
  ASSERT_EQ(result.status, 0) << result.err;
  const Probe expected =
      kWindows ? Probe{native(release / "app"),
                       "true",
                       program_files_seen() + "\\Vandrel",
                       "D:\\Shared\\Vandrel\\update_cache",
                       "D:\\Profiles\\ann\\Local\\Programs",
                       native(release / "root.json")}
               : Probe{native(release / "app"),     "true",       "/opt/Vandrel",
                       "/opt/Vandrel/update_cache", "/usr/local", native(release / "root.json")};
  EXPECT_EQ(without_cr(result.out), expected.text());
}

// A development build copied away from its tree, to where the tree it
// recorded cannot be found: it still runs, as a development run without
// updates. On Windows the recorded tree may name no drive, and on the drive
// it runs from there is none (C:\ under wine); elsewhere the recorded path
// is absolute and the tree is found.
TEST(Settings, ABuildCopiedAwayFromItsTreeRunsWithoutUpdates) {
  if (!kWindows) GTEST_SKIP() << "a POSIX build finds its tree by its absolute path";
  test::TempDir dir;
  const auto copy = std::filesystem::canonical(dir.path()) / "copy";
  const auto main = packaged_probe(copy);
  std::filesystem::remove(copy / "root.json");
  test::RunOptions o;
  o.env_overrides = kWindowsPlaces;
  o.cwd = "C:\\";
  auto result = test::run({main.string()}, o);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string out = without_cr(result.out);
  EXPECT_NE(out.find("\nFROZEN=false\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nTRUSTED_ROOT_SRC=\n"), std::string::npos) << out;
}

TEST(Settings, AWindowsRunNeedsEachOfItsThreeVariables) {
  test::TempDir dir;
  const auto main = packaged_probe(std::filesystem::canonical(dir.path()) / "release");
  for (const auto& [name, value] : kWindowsPlaces) {
    SCOPED_TRACE(name);
    if (name == "ProgramFiles" && test::under_wine()) continue;  // cannot be taken away there
    test::RunOptions o;
    o.env_overrides = kWindowsPlaces;
    o.env_overrides.erase(name);
    o.env_remove = {name};
    auto result = test::run({main.string()}, o);
    if (kWindows) {
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
      // The MODULE_DIR line comes first.
      EXPECT_EQ(without_cr(result.out), native(dir.path() / "release" / "app") + "\n");
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
}

}  // namespace
}  // namespace vandrel::app
