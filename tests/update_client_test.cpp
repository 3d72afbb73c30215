// The update client: choosing the release, asking for confirmation, and
// never installing what failed verification or unpacking.
#include "updater/update_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "release_fixtures.h"
#include "test_support.h"
#include "updater/unpack.h"

namespace vandrel::updater {
namespace {

namespace fs = std::filesystem;

// Tests the choice of a release by file name, version and channel, then runs an UpdateClient
// against a fake repository from the check through to the installer. The Client fixture provides a
// usable archive and one with an entry leading out of its directory, and make() builds a client
// for version 5.0. A test publishes releases in repo_, calls check_for_updates and passes the
// result to download_and_apply, whose installer callback only records the request. What matters is
// both the request and its absence: a refused answer, a failed verification or a failed unpacking
// must not reach the callback.
std::vector<ReleaseTarget> named(const std::vector<std::string>& names) {
  std::vector<ReleaseTarget> out;
  for (const auto& n : names) out.push_back(ReleaseTarget{n, 1, nullptr, {}});
  return out;
}

TEST(SelectRelease, NewestAboveCurrentThatTheChannelOffers) {
  struct Case {
    std::string current;
    std::optional<std::string> channel;
    std::vector<std::string> names;
    std::optional<std::string> expected;
  };
  // Versions are compared by number, so 5.10 is above 5.9, and within one version the order is a,
  // b, rc, final. Without a channel only final releases count; "rc" adds release candidates, "b"
  // adds betas to those, and "a" adds alphas. A channel sets the lowest stage and does not ask for
  // that stage: "a" with 6.0rc2 and 6.0 gives 6.0. A program that is itself at 6.0rc1 moves on to
  // 6.0 without any channel.
  const std::vector<Case> cases = {
      {"5.0", std::nullopt, {}, std::nullopt},
      {"5.0", std::nullopt, {"Vandrel-5.0.tar.gz", "Vandrel-4.9.tar.gz"}, std::nullopt},
      {"5.0", std::nullopt, {"Vandrel-5.1.tar.gz"}, "5.1"},
      {"5.0",
       std::nullopt,
       {"Vandrel-5.9.tar.gz", "Vandrel-5.10.tar.gz", "Vandrel-5.2.tar.gz"},
       "5.10"},
      {"5.0", std::nullopt, {"Vandrel-6.0rc1.tar.gz", "Vandrel-5.1.tar.gz"}, "5.1"},
      {"5.0", std::nullopt, {"Vandrel-6.0a1.tar.gz"}, std::nullopt},
      {"5.0",
       "rc",
       {"Vandrel-6.0rc1.tar.gz", "Vandrel-6.0b3.tar.gz", "Vandrel-5.1.tar.gz"},
       "6.0rc1"},
      {"5.0", "b", {"Vandrel-6.0rc1.tar.gz", "Vandrel-6.0b3.tar.gz"}, "6.0rc1"},
      {"5.0", "b", {"Vandrel-6.0a5.tar.gz", "Vandrel-6.0b3.tar.gz"}, "6.0b3"},
      {"5.0", "a", {"Vandrel-6.0a5.tar.gz", "Vandrel-5.1.tar.gz"}, "6.0a5"},
      {"5.0", "a", {"Vandrel-6.0rc2.tar.gz", "Vandrel-6.0.tar.gz"}, "6.0"},
      {"6.0rc1", std::nullopt, {"Vandrel-6.0.tar.gz"}, "6.0"},
      {"6.0rc1", "rc", {"Vandrel-6.0rc1.tar.gz", "Vandrel-6.0b9.tar.gz"}, std::nullopt},
      // Other files of the repository and other applications are passed over.
      {"5.0",
       std::nullopt,
       {"Other-9.0.tar.gz", "Vandrel-9.0.zip", "Vandrel2-9.0.tar.gz", "Vandrel-x.tar.gz",
        "notes.txt", "Vandrel-5.1.tar.gz"},
       "5.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " " + c.channel.value_or("none") + " -> " +
                 c.expected.value_or("nothing"));
    // The file name has to match as a whole: the application's name, a hyphen, a valid version and
    // ".tar.gz". Vandrel2-9.0.tar.gz fails at the hyphen, Vandrel-x.tar.gz at the version and
    // Vandrel-9.0.zip at the ending, so their higher numbers do not count.
    auto release = select_release("Vandrel", parse_version(c.current), c.channel, named(c.names));
    ASSERT_EQ(release.has_value(), c.expected.has_value());
    if (release) {
      EXPECT_EQ(release->version_text, *c.expected);
      EXPECT_EQ(release->target.name, "Vandrel-" + *c.expected + ".tar.gz");
    }
  }
}

TEST(SelectRelease, CustomMetadataIsAMapOrAbsent) {
  // Using the result without a check is possible because 5.1 is always above 5.0 and final. The
  // lambda returns a copy, so the metadata outlives the temporary release.
  auto with = [](nlohmann::ordered_json custom) {
    return select_release("Vandrel", parse_version("5.0"), std::nullopt,
                          {ReleaseTarget{"Vandrel-5.1.tar.gz", 1, std::move(custom), {}}})
        ->custom_metadata;
  };
  // Null, an array and a string all count as absent, while an empty map stays a map. Callers can
  // thus look up keys without testing the type first.
  EXPECT_EQ(with(nullptr), std::nullopt);
  EXPECT_EQ(with(nlohmann::ordered_json::array({"x"})), std::nullopt);
  EXPECT_EQ(with("text"), std::nullopt);
  EXPECT_EQ(with(nlohmann::ordered_json::object()), nlohmann::ordered_json::object());
  EXPECT_EQ(with({{"changes", {"a"}}}), (nlohmann::ordered_json{{"changes", {"a"}}}));
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "metadata");
    fs::create_directories(dir_ / "targets");
    fs::create_directories(dir_ / "install");
    test::write_tar_gz(dir_ / "good.tar.gz", {test::file_entry("main", "new program", 0755)});
    test::write_tar_gz(dir_ / "evil.tar.gz",
                       {test::file_entry("main", "x"), test::file_entry("../evil", "x")});
  }

  // The client asks its question through these streams during download_and_apply, so they have to
  // live at least as long as it does; the callers declare them before the client.
  UpdateClient make(std::istream& in, std::ostream& out) {
    return UpdateClient(
        UpdateClientConfig{"Vandrel", dir_ / "install", "5.0", dir_ / "metadata",
                           "https://127.0.0.1/m/", dir_ / "targets", "https://127.0.0.1/t/", false},
        test::fake_factory(repo_), in, out);
  }

  // One check and one apply; the requests the installer received.
  std::vector<InstallRequest> apply(bool skip_confirmation, const std::string& answer = {},
                                    std::string* console = nullptr) {
    std::istringstream in(answer);
    std::ostringstream out;
    UpdateClient client = make(in, out);
    std::vector<InstallRequest> requests;
    auto release = client.check_for_updates(std::nullopt);
    EXPECT_TRUE(release);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // vector, so a missing release is recorded above and left here by hand.
    if (!release) return requests;
    client.download_and_apply(*release, skip_confirmation, {}, false, std::nullopt, "install.log",
                              [&](const InstallRequest& r) { requests.push_back(r); });
    if (console) *console = out.str();
    return requests;
  }

  test::TempDir dir_;
  std::shared_ptr<test::FakeRepository> repo_ = std::make_shared<test::FakeRepository>();
};

TEST_F(Client, MadeFromItsValuesAndHandsTheUnpackedReleaseToTheInstaller) {
  repo_->publish("Vandrel-5.1.tar.gz", dir_ / "good.tar.gz");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::istringstream in;
  std::ostringstream out;
  UpdateClient client = make(in, out);
  auto release = client.check_for_updates(std::nullopt);
  ASSERT_TRUE(release);
  // The four values are compared one by one because the two directories and the two addresses have
  // the same types and could be swapped unnoticed.
  ASSERT_EQ(repo_->configs.size(), 1u);
  EXPECT_EQ(repo_->configs[0].metadata_dir, dir_ / "metadata");
  EXPECT_EQ(repo_->configs[0].metadata_base_url, "https://127.0.0.1/m/");
  EXPECT_EQ(repo_->configs[0].target_dir, dir_ / "targets");
  EXPECT_EQ(repo_->configs[0].target_base_url, "https://127.0.0.1/t/");
  EXPECT_EQ(repo_->refreshes, 1);

  std::optional<InstallRequest> got;
  client.download_and_apply(
      *release, true, [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); }, true,
      std::vector<fs::path>{"keep"}, std::nullopt,
      [&](const InstallRequest& r) {
        got = r;
        EXPECT_EQ(test::read_file(r.src_dir.path() / "main"), "new program");
      });
  ASSERT_TRUE(got);
  // Each release is unpacked into its own directory directly below unpack_root, and the installer
  // gets that directory and not the root.
  EXPECT_EQ(got->src_dir.path().parent_path(), UpdateClient::unpack_root(dir_ / "targets"));
  EXPECT_EQ(got->dst_dir.path(), dir_ / "install");
  EXPECT_TRUE(got->purge_dst_dir);
  EXPECT_EQ(got->exclude_from_purge, std::vector<PathText>{"keep"});
  EXPECT_EQ(got->log_file_name, std::nullopt);
  EXPECT_EQ(got->extra, nlohmann::ordered_json::object());
  ASSERT_FALSE(progress.empty());
  // The last call must report the whole size as done, or the display would stop short of its line
  // end.
  EXPECT_EQ(progress.back().first, progress.back().second);
  EXPECT_EQ(out.str(), "") << "no question when confirmation is skipped";

  // A later apply clears the earlier pass's unpacked tree.
  fs::path first = got->src_dir.path();
  client.download_and_apply(*release, true, {}, false, std::nullopt, "install.log",
                            [&](const InstallRequest& r) { got = r; });
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(got->src_dir.path() / "main"));
}

TEST_F(Client, ConfirmationTakesOnlyAnExplicitYes) {
  repo_->publish("Vandrel-5.1.tar.gz", dir_ / "good.tar.gz");
  struct Case {
    std::string answer;
    bool installs;
  };
  // Surrounding spaces and case are ignored, but the rest must be exactly y or yes, so "yess" is a
  // no. "Y" without a line end still counts, while an empty line or the end of input means no,
  // which keeps an unattended run from installing.
  const Case cases[] = {{"y\n", true},     {"yes\n", true}, {" YES \n", true}, {"Y", true},
                        {"n\n", false},    {"no\n", false}, {"\n", false},     {"", false},
                        {"yess\n", false}, {"ja\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer: " + c.answer);
    // The counter runs on over all cases, so only the difference belongs to this answer.
    int downloads_before = repo_->downloads;
    std::string console;
    auto requests = apply(false, c.answer, &console);
    EXPECT_EQ(requests.size(), c.installs ? 1u : 0u);
    EXPECT_EQ(repo_->downloads - downloads_before, c.installs ? 1 : 0)
        << "no download without a yes";
    EXPECT_NE(console.find("Install Vandrel 5.1 now? [y/N] "), std::string::npos) << console;
  }
}

TEST_F(Client, NothingUnverifiedOrUnsafeReachesTheInstaller) {
  // Verification fails: nothing is unpacked.
  repo_->publish("Vandrel-5.1.tar.gz", dir_ / "good.tar.gz");
  repo_->tampered.insert("Vandrel-5.1.tar.gz");
  EXPECT_THROW(apply(true), UpdateError);
  // After a failed verification not even the root for unpacking has been made, so unpacking was
  // never started.
  EXPECT_FALSE(fs::exists(UpdateClient::unpack_root(dir_ / "targets")));

  // An unsafe archive, though verified, is refused before the installer.
  repo_->items.clear();
  repo_->tampered.clear();
  repo_->publish("Vandrel-5.2.tar.gz", dir_ / "evil.tar.gz");
  EXPECT_THROW(apply(true), UnpackError);
  // Here the root exists but has to be empty. The release directory lies directly below it, so
  // "../evil" would have landed in this root and would show up as well.
  EXPECT_TRUE(fs::is_empty(UpdateClient::unpack_root(dir_ / "targets")));
  EXPECT_FALSE(fs::exists(dir_ / "targets" / "unpacked" / ".." / "evil"));
}

TEST_F(Client, FailuresBeforeAnyDownload) {
  repo_->publish("Vandrel-5.1.tar.gz", dir_ / "good.tar.gz");
  std::istringstream in;
  std::ostringstream out;
  UpdateClient client = make(in, out);
  // Channels are named as in version numbers, "a", "b" or "rc"; the spelled-out word is an error
  // and is not treated as having no channel.
  EXPECT_THROW(client.check_for_updates("beta"), VersionError);
  EXPECT_EQ(repo_->refreshes, 0) << "an unknown channel fails before the network";

  auto release = client.check_for_updates(std::nullopt);
  ASSERT_TRUE(release);
  try {
    // An empty installer is turned down at the start of the call, before the download, and not
    // when it would first be called.
    client.download_and_apply(*release, true, {}, false, std::nullopt, "install.log", Installer{});
    ADD_FAILURE() << "no installer accepted";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("no installer"), std::string::npos);
  }
  EXPECT_EQ(repo_->downloads, 0);

  repo_->refresh_failure = "timestamp expired";
  EXPECT_THROW(client.check_for_updates(std::nullopt), UpdateError);

  // The version is parsed in the constructor, so a bad one shows up before any check is made; the
  // remaining fields can stay unset for this.
  UpdateClientConfig bad;
  bad.app_name = "Vandrel";
  bad.current_version = "five";
  EXPECT_THROW(UpdateClient(bad, test::fake_factory(repo_)), VersionError);
}

}  // namespace
}  // namespace vandrel::updater
