// The TUF client workflow end to end: repositories made by the library's
// signing code, served by a real HTTP server on 127.0.0.1, fetched by the
// libcurl fetcher. Request logs pin down what the client fetches and when.
#include <gtest/gtest.h>

#include <set>

#include "test_support.h"
#include "tuf/encoding.h"
#include "tuf/repository.h"
#include "tuf/updater.h"
#include "tuf_http_server.h"

namespace vandrel::tuf {
namespace {

using json = nlohmann::json;
using test::TempDir;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Tests the update client against repositories that are built and signed on the spot. The fixture
// holds a Repository in memory, writes it to a folder behind a local HTTP server, and starts the
// client with nothing but root version 1. A test changes the repository, puts it on the server
// with publish() or write(), runs an Updater, and then checks the request log, the client's files
// or the kind of error. reset() starts all of that afresh between cases, and now_ is the client's
// clock, moved by hand. The last tests drive a command-line client against the same server.
DelegationOptions paths(Strings p, bool terminating = false) {
  DelegationOptions s;
  s.paths = std::move(p);
  s.terminating = terminating;
  return s;
}

DelegationOptions prefixes(Strings p) {
  DelegationOptions s;
  s.path_hash_prefixes = std::move(p);
  return s;
}

class TufClient : public testing::Test {
 public:
  void SetUp() override { reset({}); }

  // A fresh repository on the server and a client that trusts its root v1.
  void reset(RepositoryOptions options) {
    // These two fields are set here whatever the caller passed. With 365 days to go, a role
    // expires in a test only if the test sets a date or moves the clock.
    options.rsa_bits = 2048;
    options.expires = now_ + std::chrono::days(365);
    repo_ = std::make_unique<Repository>(options);
    fs::remove_all(dir_ / "server");
    fs::remove_all(dir_ / "client");
    fs::create_directories(dir_ / "client/metadata");
    fs::create_directories(dir_ / "client/targets");
    // The server is replaced too, so a configuration made before a reset() may hold an old
    // address. config() reads the address each time it is called.
    server_ = std::make_unique<test::TufHttpServer>(dir_ / "server");
    write();
    // The root is all the client gets by hand. Its other metadata has to come over HTTP.
    test::write_file(dir_ / "client/metadata/root.json", repo_->root_file(1));
  }
  // Puts the repository on the server as it stands, without publish(), so tests can serve states
  // they made by hand with bump_version() or set_root_file().
  void write() { repo_->write(dir_ / "server/metadata", dir_ / "server/targets"); }
  void publish() {
    repo_->publish();
    write();
  }
  std::string served(const std::string& file) {
    return test::read_file(dir_ / "server/metadata" / file);
  }
  void serve(const std::string& file, const std::string& bytes) {
    test::write_file(dir_ / "server/metadata" / file, bytes);
  }
  std::string trusted(const std::string& file) {
    return test::read_file(dir_ / "client/metadata" / file);
  }
  // Reads the file on disk, so it checks what the next client would start from and not what an
  // Updater holds in memory.
  std::uint64_t trusted_version(const std::string& file) {
    return json::parse(trusted(file))["signed"]["version"].get<std::uint64_t>();
  }

  UpdaterConfig config() {
    UpdaterConfig c;
    c.metadata_dir = dir_ / "client/metadata";
    c.metadata_base_url = server_->base_url() + "metadata/";
    c.target_dir = dir_ / "client/targets";
    c.target_base_url = server_->base_url() + "targets/";
    // Reads now_ through the fixture at each call, so a client built earlier also sees the clock
    // move.
    c.clock = [this] { return now_; };
    return c;
  }
  // Makes a new Updater each time, so the files in the client's folders are all that carries over
  // from one refresh to the next.
  std::unique_ptr<Updater> refresh() {
    auto u = std::make_unique<Updater>(config());
    u->refresh();
    return u;
  }
  // The kind of the error a refresh ends with; fails the test if it succeeds.
  ErrorKind refresh_error() {
    try {
      refresh();
    } catch (const Error& e) {
      // Kept so that tests can search the text and print it when a check fails.
      last_error_ = e.what();
      return e.kind();
    }
    ADD_FAILURE() << "refresh succeeded";
    // Reached after the test has been marked as failed; the value just gives the function
    // something to return.
    return ErrorKind::usage;
  }
  // Reading empties the log, so each call returns the requests since the previous one. A bare
  // requests() throws away those made during set-up.
  Strings requests() {
    Strings r = server_->requests();
    server_->clear_requests();
    return r;
  }

  // Declared before server_ and so destroyed after it: the folder is still there while the server
  // shuts down.
  TempDir dir_;
  // Cut to whole seconds, the precision in which TUF writes its dates.
  TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<test::TufHttpServer> server_;
  std::string last_error_;
};

// Every refresh asks for the root after the one it holds. Here that is 2.root.json, which does not
// exist, and its absence ends the root step without an error.
TEST_F(TufClient, FirstAndUnchangedRefreshFetchOnlyWhatIsNew) {
  refresh();
  EXPECT_EQ(requests(), (Strings{"/metadata/2.root.json", "/metadata/timestamp.json",
                                 "/metadata/1.snapshot.json", "/metadata/1.targets.json"}));
  for (const char* f : {"timestamp.json", "snapshot.json", "targets.json"})
    EXPECT_EQ(trusted(f), served(f)) << f;

  // The timestamp still names the stored snapshot, so neither the snapshot nor the targets are
  // requested again.
  refresh();
  EXPECT_EQ(requests(), (Strings{"/metadata/2.root.json", "/metadata/timestamp.json"}));

  // Publishing takes snapshot and targets from 1 to 2 and leaves root at 1, so the client asks for
  // the two new names and again looks for 2.root.json.
  repo_->add_target("a.txt", "hello");
  publish();
  auto u = refresh();
  EXPECT_EQ(requests(), (Strings{"/metadata/2.root.json", "/metadata/timestamp.json",
                                 "/metadata/2.snapshot.json", "/metadata/2.targets.json"}));
  ASSERT_EQ(u->top_level_targets().size(), 1u);
  EXPECT_EQ(u->top_level_targets()[0].path, "a.txt");
}

// Root keeps its version in the file name even without consistent snapshots. The other metadata
// and the target use their plain names.
TEST_F(TufClient, WithoutConsistentSnapshotNamesAreNotVersioned) {
  RepositoryOptions o;
  o.consistent_snapshot = false;
  reset(o);
  repo_->add_target("dir/a.txt", "hello");
  publish();
  auto u = refresh();
  auto info = u->get_targetinfo("dir/a.txt");
  ASSERT_TRUE(info);
  u->download_target(*info);
  EXPECT_EQ(requests(),
            (Strings{"/metadata/2.root.json", "/metadata/timestamp.json", "/metadata/snapshot.json",
                     "/metadata/targets.json", "/targets/dir/a.txt"}));
  // The slash in the target path is stored as %2F, so the download lands directly in the target
  // folder and needs no subfolder.
  EXPECT_EQ(test::read_file(dir_ / "client/targets/dir%2Fa.txt"), "hello");
}

// Each case edits the repository and write() then serves it. trusted_root_after is the version
// left on the client's disk, which can have moved on even when the refresh fails.
TEST_F(TufClient, RootRotation) {
  struct Case {
    const char* name;
    std::function<void(Repository&)> make;
    std::optional<ErrorKind> error;
    std::uint64_t trusted_root_after;
  } cases[] = {
      {"new key, signed by old and new",
       [](Repository& r) {
         std::string old = r.signers("root")[0].keyid;
         r.add_key("root");
         r.remove_key("root", old);
         r.publish();
       },
       std::nullopt, 2},
      {"two rotations in a row",
       [](Repository& r) {
         // Root goes from 1 to 2 to 3, and each version is signed with the key of the one before.
         // The client cannot jump to 3, because root 1 does not list the key that root 2 brings
         // in.
         for (int i = 0; i < 2; ++i) {
           std::string old = r.signers("root")[0].keyid;
           r.add_key("root");
           r.remove_key("root", old);
           r.publish();
         }
       },
       std::nullopt, 3},
      {"signed by the new key only",
       [](Repository& r) {
         // Version 2 lacks a signature by the key that version 1 lists. bump_version() with
         // set_root_file() puts the hand-signed bytes in place of what publish() would make.
         SigningKey fresh = generate_key();
         std::string old = r.signers("root")[0].keyid;
         r.add_key("root", fresh);
         r.remove_key("root", old);
         r.bump_version("root");
         r.set_root_file(2, r.sign_with("root", {fresh}));
       },
       ErrorKind::bad_signature, 1},
      {"not signed by the new key",
       [](Repository& r) {
         // The reverse of the case above: the key of version 1 signs, but the one key that version
         // 2 lists for itself does not.
         SigningKey old = r.signers("root")[0];
         r.add_key("root");
         r.remove_key("root", old.keyid);
         r.bump_version("root");
         r.set_root_file(2, r.sign_with("root", {old}));
       },
       ErrorKind::bad_signature, 1},
      {"new threshold of 2 met by one key",
       [](Repository& r) {
         // Version 2 lists two keys and asks for two signatures, but carries one.
         r.add_key("root", generate_key(), false);
         r.set_threshold("root", 2);
         r.publish();
       },
       ErrorKind::bad_signature, 1},
      {"file 2.root.json holds version 3",
       [](Repository& r) {
         // Two bumps take root from 1 to 3, and the result is served under the name of version 2.
         // The client must go by the version inside the file.
         r.bump_version("root");
         r.bump_version("root");
         r.set_root_file(2, r.sign("root"));
       },
       ErrorKind::bad_version, 1},
      {"second rotation bad, first kept",
       [](Repository& r) {
         // Version 2 is valid; version 3 is signed by a key that no root lists. The client ends
         // with 2 on disk, so an accepted root stays stored although the refresh as a whole fails.
         r.add_key("root");
         r.publish();
         r.bump_version("root");
         r.set_root_file(3, r.sign_with("root", {generate_key()}));
       },
       ErrorKind::bad_signature, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset({});
    c.make(*repo_);
    write();
    if (c.error) {
      EXPECT_EQ(refresh_error(), *c.error) << last_error_;
    } else {
      refresh();
    }
    EXPECT_EQ(trusted_version("root.json"), c.trusted_root_after);
    // Root is settled before anything else, so an error there must leave no timestamp behind.
    if (c.error) {
      EXPECT_FALSE(fs::exists(dir_ / "client/metadata/timestamp.json"));
    }
  }
}

// Three publishes bring root to version 4. With a cap of 2 the client goes from 1 to 2 to 3 and
// stops there, and the refresh still succeeds.
TEST_F(TufClient, RootRotationStopsAtTheCap) {
  for (int i = 0; i < 3; ++i) {
    repo_->mark_changed("root");
    publish();
  }
  UpdaterConfig c = config();
  c.max_root_rotations = 2;
  Updater u(c);
  u.refresh();
  EXPECT_EQ(u.trusted_root().version, 3u);
}

// Each case lets the client store a newer state through a refresh and then serves an older one.
// The stored snapshot and targets are compared before and after, so a refusal that still
// overwrites a file is noticed.
TEST_F(TufClient, RollbacksAreRefused) {
  struct Case {
    const char* name;
    std::function<void(TufClient&)> attack;
  } cases[] = {
      {"older timestamp",
       [](TufClient& t) {
         // The old file is still correctly signed, so its lower version is the one thing that
         // gives it away.
         std::string old = t.served("timestamp.json");
         t.publish();
         t.refresh();
         t.serve("timestamp.json", old);
       }},
      {"timestamp lists an older snapshot",
       [](TufClient& t) {
         // The timestamp itself moves forward and passes its own version check. What goes back is
         // the snapshot version it lists, from 2 to 1.
         json old = t.repo_->role("timestamp")["meta"];
         t.repo_->mark_changed("snapshot");
         t.publish();
         t.refresh();
         t.repo_->role("timestamp")["meta"] = old;
         t.repo_->bump_version("timestamp");
         t.write();
       }},
      {"snapshot lists an older targets",
       [](TufClient& t) {
         t.repo_->add_target("a", "1");
         t.publish();
         t.refresh();
         // The client holds targets version 2 by now, while the new snapshot lists version 1.
         t.repo_->role("targets")["version"] = 1;
         t.publish();
       }},
      {"snapshot drops a targets role",
       [](TufClient& t) {
         t.repo_->add_delegation("targets", "a", paths({"*"}));
         t.publish();
         t.refresh();
         // The stored snapshot lists a.json, and a newer one may not leave it out.
         t.repo_->role("snapshot")["meta"].erase("a.json");
         t.repo_->bump_version("snapshot");
         t.repo_->bump_version("timestamp");
         // This entry is written by hand with a version and no length or hash, so the changed
         // snapshot is not turned down for its bytes before the rollback check is reached.
         t.repo_->role("timestamp")["meta"]["snapshot.json"] = {
             {"version", t.repo_->version("snapshot")}};
         t.write();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset({});
    c.attack(*this);
    // A timestamp that passes its own checks is kept; the snapshot it names is not.
    std::string before = trusted("snapshot.json") + trusted("targets.json");
    EXPECT_EQ(refresh_error(), ErrorKind::rollback) << last_error_;
    EXPECT_EQ(trusted("snapshot.json") + trusted("targets.json"), before)
        << "rejected metadata was stored";
  }
}

// For root the expired file must be one the client fetched, since the version 1 it starts with is
// valid for a year. The message has to name the role at fault.
TEST_F(TufClient, ExpiredRolesAreRefused) {
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    SCOPED_TRACE(role);
    reset({});
    repo_->set_expires(role, now_ - std::chrono::hours(1));
    publish();
    EXPECT_EQ(refresh_error(), ErrorKind::expired) << last_error_;
    EXPECT_NE(last_error_.find(role), std::string::npos) << last_error_;
  }
}

// The timestamp is valid for one day and the clock moves by two. The other roles have a year, so
// the timestamp alone expires.
TEST_F(TufClient, FreezeAttackAndRecoveryFromExpiredLocalTimestamp) {
  repo_->set_expires("timestamp", now_ + std::chrono::days(1));
  publish();
  refresh();
  now_ += std::chrono::days(2);  // the server keeps sending the same timestamp
  EXPECT_EQ(refresh_error(), ErrorKind::expired) << last_error_;

  repo_->set_expires("timestamp", now_ + std::chrono::days(1));
  publish();
  // Drops the requests of the failed refresh, so that the next check sees those of the recovery
  // alone.
  requests();
  // The timestamp on the client's disk has expired too, but that must not keep it from taking a
  // fresh one. Snapshot and targets did not change and are not requested.
  refresh();
  EXPECT_EQ(requests(), (Strings{"/metadata/2.root.json", "/metadata/timestamp.json"}));
  EXPECT_EQ(trusted("timestamp.json"), served("timestamp.json"));
}

// Going from version 1000 to 6 would normally be refused as a rollback. A new root that replaces
// the role's key makes the client let go of the old version, so the low number is accepted.
TEST_F(TufClient, FastForwardRecoveryAfterKeyRotation) {
  for (const char* role : {"timestamp", "snapshot"}) {
    SCOPED_TRACE(role);
    reset({});
    // An attacker with the key pushed the version far ahead.
    repo_->role(role)["version"] = 1000;
    repo_->relist();
    write();
    refresh();
    // The repository rotates that key and starts over at a low version.
    std::string old = repo_->signers(role)[0].keyid;
    repo_->add_key(role);
    repo_->remove_key(role, old);
    // publish() raises this once more, which gives the 6 expected below.
    repo_->role(role)["version"] = 5;
    repo_->relist();
    publish();
    refresh();
    EXPECT_EQ(trusted_version(std::string(role) + ".json"), 6u);
  }
}

TEST_F(TufClient, MetadataLengthAndHashMismatch) {
  repo_->add_target("a", "1");
  publish();
  // Same signed content, other bytes: the signature holds, the hash does not.
  std::string snap = served("2.snapshot.json");
  // Trading newlines for spaces keeps the length, so the length check passes and the hash check
  // has to catch the change.
  std::replace(snap.begin(), snap.end(), '\n', ' ');
  serve("2.snapshot.json", snap);
  EXPECT_EQ(refresh_error(), ErrorKind::hash_mismatch) << last_error_;
  EXPECT_NE(last_error_.find("2.snapshot.json"), std::string::npos) << last_error_;

  // Puts the proper snapshot back, so that the client gets as far as the targets.
  write();
  // One byte more than the snapshot lists is enough to stop the download as too large.
  serve("2.targets.json", served("2.targets.json") + "\n");
  EXPECT_EQ(refresh_error(), ErrorKind::too_large) << last_error_;
  // The text read back includes the extra newline, so cutting two characters leaves it one byte
  // short of the listed length.
  std::string targets = served("2.targets.json");
  serve("2.targets.json", targets.substr(0, targets.size() - 2));
  EXPECT_EQ(refresh_error(), ErrorKind::length_mismatch) << last_error_;
  EXPECT_FALSE(fs::exists(dir_ / "client/metadata/targets.json"));
}

// One file is no longer JSON; the other has a single extra space and no longer matches its listed
// length. Both must count as absent and be fetched again, without an error.
TEST_F(TufClient, DamagedLocalMetadataIsFetchedAgain) {
  refresh();
  test::write_file(dir_ / "client/metadata/snapshot.json", "{ damaged");
  test::write_file(dir_ / "client/metadata/targets.json", served("targets.json") + " ");
  requests();
  refresh();
  EXPECT_EQ(requests(), (Strings{"/metadata/2.root.json", "/metadata/timestamp.json",
                                 "/metadata/1.snapshot.json", "/metadata/1.targets.json"}));
  EXPECT_EQ(trusted("snapshot.json"), served("snapshot.json"));
  EXPECT_EQ(trusted("targets.json"), served("targets.json"));
}

TEST_F(TufClient, VersionOtherThanListedIsRefused) {
  // 2.targets.json holds the version 1 content; snapshot lists 2 (and no
  // hashes, which would catch it first).
  RepositoryOptions o;
  o.meta_lengths_and_hashes = false;
  reset(o);
  std::string v1 = served("1.targets.json");
  repo_->add_target("a", "1");
  publish();
  serve("2.targets.json", v1);
  EXPECT_EQ(refresh_error(), ErrorKind::bad_version) << last_error_;
  EXPECT_NE(last_error_.find("\"targets\""), std::string::npos) << last_error_;
}

// No reset is needed between rounds: every failure comes before a snapshot is stored, so the last
// round still asks for 1.snapshot.json. Its length is listed in the timestamp, while the other two
// files have just the configured caps to stop them.
TEST_F(TufClient, EndlessDataIsCutOffAtTheCap) {
  for (const char* path :
       {"/metadata/2.root.json", "/metadata/timestamp.json", "/metadata/1.snapshot.json"}) {
    SCOPED_TRACE(path);
    server_->clear_overrides();
    server_->set_endless(path);
    EXPECT_EQ(refresh_error(), ErrorKind::too_large) << last_error_;
  }
}

// A 404 means different things by file: for the next root it ends the root step, for the timestamp
// it is an error. A 500 for the next root must not be taken as the end of the rotations.
TEST_F(TufClient, ServerFailures) {
  server_->set_status("/metadata/timestamp.json", 404);
  EXPECT_EQ(refresh_error(), ErrorKind::not_found) << last_error_;
  EXPECT_NE(last_error_.find("/metadata/timestamp.json"), std::string::npos) << last_error_;
  server_->clear_overrides();
  server_->set_status("/metadata/2.root.json", 500);
  EXPECT_EQ(refresh_error(), ErrorKind::network) << last_error_;

  // The constructor itself must refuse a base address without its final slash, before any refresh.
  UpdaterConfig no_slash = config();
  no_slash.metadata_base_url.pop_back();
  EXPECT_THROW(Updater{no_slash}, Error);

  UpdaterConfig c = config();
  c.metadata_base_url = "http://updates.invalid/metadata/";  // plain HTTP off loopback
  Updater u(c);
  try {
    u.refresh();
    ADD_FAILURE() << "plain HTTP to a remote host accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::network);
    // The text tells this refusal from a failed name lookup, which could end in the same kind of
    // error.
    EXPECT_NE(std::string(e.what()).find("only HTTPS"), std::string::npos) << e.what();
  }
}

// libcurl would send them: the address is refused before any request, and
// the refusal does not repeat the password.
TEST_F(TufClient, AnAddressWithAUserNameIsRefusedUnsent) {
  // A pointer to member runs the same steps on both base addresses. refresh() downloads no target,
  // so for the target address the error shows that it is checked ahead of its use.
  for (std::string UpdaterConfig::*base :
       {&UpdaterConfig::metadata_base_url, &UpdaterConfig::target_base_url}) {
    UpdaterConfig c = config();
    std::string& url = c.*base;
    url.insert(url.find("://") + 3, "agent:s3cret@");
    server_->clear_requests();
    try {
      Updater u(c);
      u.refresh();
      ADD_FAILURE() << "an address with a password was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::usage);
      EXPECT_NE(std::string(e.what()).find("carries a user name"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server_->requests().empty());
  }
}

// A fetcher of someone else's making that ignores the cap: the client
// still stops taking data at the cap.
class GreedyFetcher : public Fetcher {
 public:
  void fetch(const std::string&, std::uint64_t, const Sink& sink) override {
    std::string chunk(65536, ' ');
    for (int i = 0; i < 1000; ++i) {  // 65 MB at most, so a broken client cannot hang the test
      sink(chunk);
      // Counted after sink returns, so the chunk on which sink throws is left out and the total
      // holds only what the client took.
      delivered += chunk.size();
    }
  }
  std::uint64_t delivered = 0;
};

TEST_F(TufClient, AFetcherThatIgnoresTheCapIsCutOff) {
  auto greedy = std::make_shared<GreedyFetcher>();
  Updater u(config(), greedy);
  try {
    u.refresh();
    ADD_FAILURE() << "refresh succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_large) << e.what();
    EXPECT_NE(std::string(e.what()).find("2.root.json"), std::string::npos) << e.what();
  }
  // config() leaves root_max_length alone, so a default UpdaterConfig gives the limit that was in
  // force.
  EXPECT_LE(greedy->delivered, UpdaterConfig{}.root_max_length);
}

TEST_F(TufClient, DuplicateKeysAndSignaturesDoNotMakeAThreshold) {
  // Timestamp needs two signatures; its one key is listed twice.
  std::string key = repo_->signers("timestamp")[0].keyid;
  // Counting the listed ids one by one would reach 2, but there is one distinct key, so its single
  // signature must count once.
  repo_->role("root")["roles"]["timestamp"] = {{"keyids", {key, key}}, {"threshold", 2}};
  repo_->mark_changed("root");
  publish();
  EXPECT_EQ(refresh_error(), ErrorKind::bad_signature) << last_error_;

  // The same signature twice is malformed metadata.
  reset({});
  json ts = json::parse(repo_->sign("timestamp"));
  ts["signatures"].push_back(ts["signatures"][0]);
  serve("timestamp.json", ts.dump());
  EXPECT_EQ(refresh_error(), ErrorKind::bad_metadata) << last_error_;

  // Extra invalid signatures do no harm once the threshold is met.
  ts["signatures"].erase(1);
  // The first extra names a key id made up here; the second names a root key and has an empty
  // signature. The valid signature at index 0 stays and meets the threshold of 1 by itself.
  ts["signatures"].push_back({{"keyid", "ffff"}, {"sig", "00"}});
  ts["signatures"].push_back({{"keyid", repo_->signers("root")[0].keyid}, {"sig", ""}});
  serve("timestamp.json", ts.dump());
  EXPECT_NO_THROW(refresh());
}

class TufKeyTypes : public TufClient, public testing::WithParamInterface<const char*> {};

TEST_P(TufKeyTypes, RefreshAndDownload) {
  RepositoryOptions o;
  o.scheme = GetParam();
  reset(o);
  // A second key of the same scheme and a threshold of 2 make the client check two signatures on
  // the new root before it gets to the other roles.
  repo_->add_key("root", GetParam());
  repo_->set_threshold("root", 2);
  repo_->add_target("a.bin", std::string(1000, 'a'));
  publish();
  auto u = refresh();
  auto info = u->get_targetinfo("a.bin");
  ASSERT_TRUE(info);
  EXPECT_EQ(test::read_file(u->download_target(*info)), std::string(1000, 'a'));
  // Confirms that the stored root really holds a key of the requested scheme, so a scheme option
  // without effect would not pass.
  EXPECT_EQ(json::parse(trusted("root.json"))["signed"]["keys"].begin().value()["scheme"],
            GetParam());
}

INSTANTIATE_TEST_SUITE_P(Schemes, TufKeyTypes,
                         testing::Values("ed25519", "ecdsa-sha2-nistp256", "rsassa-pss-sha256",
                                         "rsa-pkcs1v15-sha256"),
                         [](const auto& info) { return test::test_name(info.param); });

TEST_F(TufClient, TargetDownloadStreamsVerifiesAndCaches) {
  std::string content(300000, '\0');
  // Steps of 7 wrap around at 256 and pass through all byte values, zero included, so handling the
  // content as text would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  repo_->add_target("dir/app.tar.gz", content, "targets", {{"changes", {"one"}}});
  publish();
  auto u = refresh();
  requests();
  auto info = u->get_targetinfo("dir/app.tar.gz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->custom["changes"][0], "one");
  EXPECT_FALSE(u->find_cached_target(*info));
  std::uint64_t last = 0, expected = 0;
  // The callback gets the running total and the full size. The total may not go down, and has to
  // end at the size of the content.
  fs::path file = u->download_target(*info, {}, [&](std::uint64_t so_far, std::uint64_t total) {
    EXPECT_GE(so_far, last);
    last = so_far;
    expected = total;
  });
  EXPECT_EQ(file, dir_ / "client/targets/dir%2Fapp.tar.gz");
  EXPECT_EQ(last, content.size());
  EXPECT_EQ(expected, content.size());
  EXPECT_EQ(test::read_file(file), content);
  // The hash goes in front of the last path component, not of the whole path. The local file name
  // above does not carry it.
  EXPECT_EQ(requests(), Strings{"/targets/dir/" + info->hashes.at("sha256") + ".app.tar.gz"});
  EXPECT_EQ(u->find_cached_target(*info), file);
  // The file still exists but no longer has the listed content, so the cache lookup must check the
  // bytes and not just the name.
  test::write_file(file, "changed");
  EXPECT_FALSE(u->find_cached_target(*info));
}

TEST_F(TufClient, TargetMismatchesLeaveNoFile) {
  repo_->add_target("a.bin", "0123456789");
  publish();
  auto u = refresh();
  auto info = *u->get_targetinfo("a.bin");
  fs::path served_file = dir_ / "server/targets" / (info.hashes.at("sha256") + ".a.bin");
  struct Case {
    const char* body;
    ErrorKind kind;
  } cases[] = {{"0123456780", ErrorKind::hash_mismatch},
               {"0123456789A", ErrorKind::too_large},
               {"012345678", ErrorKind::length_mismatch}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::write_file(served_file, c.body);
    try {
      u->download_target(info);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find("a.bin"), std::string::npos) << e.what();
    }
    // Checked after each case, so a leftover is pinned to the body that caused it.
    EXPECT_TRUE(fs::is_empty(dir_ / "client/targets")) << "a partial or unverified file is visible";
  }
  server_->set_endless("/targets/" + info.hashes.at("sha256") + ".a.bin");
  EXPECT_THROW(u->download_target(info), Error);
  info.hashes["sha3-256"] = "00";
  EXPECT_THROW(u->download_target(info), Error);  // an unknown algorithm cannot be checked
}

// Delegation graphs: each case builds delegations from "targets", looks one
// path up and checks the role it came from and the roles fetched, in order.
struct Edge {
  std::string from, to;
  Strings paths;
  bool terminating = false;
};

// The request list proves the search order as well as the result. A role is fetched once per
// lookup, which ends the cycle after B and keeps the diamond from asking for C a second time.
TEST_F(TufClient, DelegationSearch) {
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::map<std::string, std::string> target_in;  // path -> role listing it
    std::string lookup;
    std::optional<std::string> found_in;
    Strings fetched;  // delegated roles, in fetch order
  } cases[] = {
      {"pre-order depth first",
       {{"targets", "A", {"*"}}, {"A", "A1", {"*"}}, {"A", "A2", {"*"}}, {"targets", "B", {"*"}}},
       {},
       "f",
       std::nullopt,
       {"A", "A1", "A2", "B"}},
      {"first match wins",
       {{"targets", "A", {"*"}}, {"targets", "B", {"*"}}},
       {{"f", "B"}},
       "f",
       "B",
       {"A", "B"}},
      {"terminating stops the search",
       {{"targets", "A", {"*"}, true}, {"targets", "B", {"*"}}},
       {{"f", "B"}},
       "f",
       std::nullopt,
       {"A"}},
      {"terminating below stops siblings above",
       {{"targets", "A", {"*"}}, {"A", "A1", {"*"}, true}, {"targets", "B", {"*"}}},
       {{"f", "B"}},
       "f",
       std::nullopt,
       {"A", "A1"}},
      {"paths not matching are skipped",
       {{"targets", "A", {"docs/*"}}, {"targets", "B", {"bin/*.tgz"}}},
       {{"bin/x.tgz", "B"}},
       "bin/x.tgz",
       "B",
       {"B"}},
      {"cycle",
       {{"targets", "A", {"*"}}, {"A", "B", {"*"}}, {"B", "A", {"*"}}},
       {},
       "f",
       std::nullopt,
       {"A", "B"}},
      {"diamond",
       {{"targets", "A", {"*"}}, {"targets", "B", {"*"}}, {"A", "C", {"*"}}, {"B", "C", {"*"}}},
       {},
       "f",
       std::nullopt,
       {"A", "C", "B"}},
      {"role names that need quoting",
       {{"targets", "../esc/a b", {"*"}}},
       {{"f", "../esc/a b"}},
       "f",
       "../esc/a b",
       {"../esc/a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset({});
    // The edges are added in the order written. A role must have been delegated before it can
    // delegate further, and the order among siblings is the order of the search.
    for (const auto& e : c.edges)
      repo_->add_delegation(e.from, e.to, paths(e.paths, e.terminating));
    for (const auto& [path, role] : c.target_in) repo_->add_target(path, "x", role);
    publish();
    auto u = refresh();
    requests();
    auto info = u->get_targetinfo(c.lookup);
    EXPECT_EQ(info.has_value(), c.found_in.has_value());
    // The delegated roles are at version 2 after publish(). Names are quoted in the address as in
    // the file name: "../esc/a b" becomes "..%2Fesc%2Fa%20b".
    Strings expected;
    for (const auto& r : c.fetched)
      expected.push_back("/metadata/2." + percent_encode(r) + ".json");
    EXPECT_EQ(requests(), expected);
    for (const auto& r : c.fetched)
      EXPECT_TRUE(fs::exists(dir_ / "client/metadata" / (percent_encode(r) + ".json"))) << r;
  }
  // Unquoted, the role name would lead out of the metadata folder, to client/esc.
  EXPECT_FALSE(fs::exists(dir_ / "client/esc"));
  EXPECT_FALSE(fs::exists(dir_ / "esc"));
}

TEST_F(TufClient, DelegationByHashPrefixAndSignatureOfTheDelegator) {
  // The first two hex digits of the SHA-256 of the path "f". The other role gets 00, or 01 if 00
  // is the real prefix, so it cannot match and must not be fetched.
  std::string prefix = hex_digest("sha256", "f").substr(0, 2);
  repo_->add_delegation("targets", "other", prefixes({prefix == "00" ? "01" : "00"}));
  repo_->add_delegation("targets", "bin", prefixes({prefix}));
  repo_->add_target("f", "x", "bin");
  publish();
  auto u = refresh();
  requests();
  EXPECT_TRUE(u->get_targetinfo("f"));
  EXPECT_EQ(requests(), Strings{"/metadata/2.bin.json"});

  // A delegated role signed by a key its delegator did not list.
  repo_->signers("bin") = {generate_key()};
  // Has publish() sign the role again, now with the new key, while targets still lists the old
  // one.
  repo_->mark_changed("bin");
  publish();
  auto u2 = refresh();
  try {
    u2->get_targetinfo("f");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::bad_signature);
    EXPECT_NE(std::string(e.what()).find("\"bin\""), std::string::npos) << e.what();
  }
}

// Two delegators delegate one role name, each with a key of its own; the
// role's metadata carries only parent-a's signature. One client looks up a
// path of each branch in turn: the role trusted through parent-a must not be
// trusted when the search reaches it through parent-b.
TEST_F(TufClient, RoleReachedThroughAnotherDelegatorIsVerifiedAgainstIt) {
  repo_->add_delegation("targets", "parent-a", paths({"team-a/*"}));
  repo_->add_delegation("targets", "parent-b", paths({"team-b/*"}));
  repo_->add_delegation("parent-a", "release", paths({"team-a/*"}));
  repo_->add_delegation("parent-b", "release", paths({"team-b/*"}));
  // parent-b trusts another key for "release", one that never signs it.
  const SigningKey b_key = generate_key();
  json& delegations = repo_->role("parent-b")["delegations"];
  // Replaces the key table and the role's key list in the JSON directly, so parent-b no longer
  // names the key that signs "release".
  delegations["keys"] = {{b_key.keyid, key_json(b_key.key.public_key)}};
  delegations["roles"][0]["keyids"] = {b_key.keyid};
  repo_->mark_changed("parent-b");
  repo_->add_target("team-a/x", "trusted A", "release");
  repo_->add_target("team-b/x", "malicious B", "release");
  publish();

  // Both orders are tried, since a role remembered from one branch could change the outcome of the
  // other.
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "team-a first" : "team-b first");
    // Removes what the previous round stored but keeps root.json, so each order starts with
    // nothing below the root.
    fs::remove_all(dir_ / "client/targets");
    for (const char* f : {"timestamp.json", "snapshot.json", "targets.json", "parent-a.json",
                          "parent-b.json", "release.json"})
      fs::remove(dir_ / "client/metadata" / f);
    auto u = refresh();
    // Finding nothing is accepted, and so is a bad signature that names the role. Returning a
    // target fails the test.
    auto lookup_b = [&] {
      try {
        EXPECT_FALSE(u->get_targetinfo("team-b/x")) << "trusted through parent-b";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::bad_signature) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"release\""), std::string::npos) << e.what();
      }
    };
    if (!a_first) lookup_b();
    auto a = u->get_targetinfo("team-a/x");
    ASSERT_TRUE(a);
    EXPECT_EQ(test::read_file(u->download_target(*a)), "trusted A");
    if (a_first) lookup_b();
    // Again, now that parent-b's branch has been walked too.
    ASSERT_TRUE(u->get_targetinfo("team-a/x"));
    lookup_b();
    EXPECT_FALSE(fs::exists(dir_ / "client/targets" / percent_encode("team-b/x")));
  }
}

// The delegations form one chain from targets through r1 to r40. Counting targets as the first
// role, r31 is the 32nd and still searched, while r32 is the 33rd and is not.
TEST_F(TufClient, AtMost32RolesPerLookup) {
  std::string prev = "targets";
  for (int i = 1; i <= 40; ++i) {
    std::string name = "r" + std::to_string(i);
    repo_->add_delegation(prev, name, paths({"*"}));
    prev = name;
  }
  repo_->add_target("32nd", "x", "r31");
  repo_->add_target("33rd", "x", "r32");
  publish();
  auto u = refresh();
  requests();
  // Reaching the limit counts as not found, not as an error.
  EXPECT_FALSE(u->get_targetinfo("33rd"));
  EXPECT_EQ(requests().size(), 31u);  // targets and r1..r31
  EXPECT_TRUE(u->get_targetinfo("32nd"));
}

TEST_F(TufClient, RepositoryReopenedFromDiskPublishesTheNextRelease) {
  repo_->add_delegation("targets", "bin", paths({"bin/*"}));
  repo_->add_target("bin/a", "1", "bin");
  publish();
  refresh();
  const std::string bin_before = served("bin.json");

  // Opening reads the metadata folder, which holds no private keys, so the signers have to be
  // handed over before anything can be signed.
  Repository again = Repository::open(dir_ / "server/metadata");
  for (const char* role : {"root", "timestamp", "snapshot", "targets", "bin"})
    for (const auto& key : repo_->signers(role)) again.add_signer(role, key);
  // Changes targets and leaves "bin" alone, so the file of "bin" must come out byte for byte the
  // same.
  again.add_target("b.txt", "2");
  std::string old_root_key = repo_->signers("root")[0].keyid;
  again.add_key("root");
  again.remove_key("root", old_root_key);
  again.publish();
  again.write(dir_ / "server/metadata", dir_ / "server/targets");

  auto u = refresh();
  // The key change makes root version 2, which this client reaches by rotation from the version 1
  // it holds.
  EXPECT_EQ(u->trusted_root().version, 2u);
  auto b = u->get_targetinfo("b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(test::read_file(u->download_target(*b)), "2");
  EXPECT_TRUE(u->get_targetinfo("bin/a"));
  EXPECT_EQ(served("bin.json"), bin_before) << "an unchanged role was signed again";
}

// HTTPS: a CA made at test time; the fetcher must check the chain and the
// host name, and take its CA from the option or the environment.
TEST_F(TufClient, HttpsVerifiesTheServer) {
  fs::path ca = dir_ / "ca.pem", ca_key = dir_ / "ca.key", cert = dir_ / "server.pem",
           key = dir_ / "server.key";
  // The server is reached by address, so the certificate needs it as an IP entry among its
  // alternative names.
  test::write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  // In order: a self-signed CA, a key and a signing request for the server, and the server's
  // certificate signed by that CA.
  const Strings commands[] = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key.string(), "-out", ca.string(),
       "-subj", "/CN=vandrel test CA", "-days", "2"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key.string(), "-out", (dir_ / "server.csr").string(), "-subj",
       "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", (dir_ / "server.csr").string(), "-CA",
       ca.string(), "-CAkey", ca_key.string(), "-CAcreateserial", "-out", cert.string(), "-days",
       "2", "-extfile", (dir_ / "ext.cnf").string()},
  };
  for (const auto& c : commands) ASSERT_EQ(test::run(c).status, 0) << c[1];
  // Serves the same folder as the plain server, so the metadata fits the root that the client
  // already holds.
  test::TufHttpServer https(dir_ / "server", cert, key);
  auto config_for = [&](const std::string& base) {
    UpdaterConfig c = config();
    c.metadata_base_url = base + "metadata/";
    return c;
  };

  UpdaterConfig trusting = config_for(https.base_url());
  trusting.fetcher.ca_file = ca;
  Updater(trusting).refresh();

  // The system store does not know the test CA.
  UpdaterConfig strange = config_for(https.base_url());
  strange.fetcher.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  try {
    Updater(strange).refresh();
    ADD_FAILURE() << "unknown CA accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::network) << e.what();
  }

  // The certificate is for 127.0.0.1, not for "localhost".
  std::string by_name = https.base_url();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  UpdaterConfig wrong_host = config_for(by_name);
  wrong_host.fetcher.ca_file = ca;
  EXPECT_THROW(Updater(wrong_host).refresh(), Error);

  // The CA through the environment, by the variables the mail's TLS honours
  // too: a bundle file, or a folder of hashed certificates. curl's own
  // CURL_CA_BUNDLE is not one of them.
  struct EnvCase {
    const char* var;
    std::string value;
    bool trusted;
  };
  fs::path hashed = dir_ / "hashed";
  fs::create_directories(hashed);
  auto hash = test::run({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", ca.string()});
  ASSERT_EQ(hash.status, 0) << hash.err;
  // OpenSSL finds a CA in a folder by a file named after its subject hash with the ending .0. The
  // hash is cut at the line end that the command prints.
  fs::copy_file(ca, hashed / (hash.out.substr(0, hash.out.find_first_of("\r\n")) + ".0"));
  const EnvCase cases[] = {{"SSL_CERT_FILE", ca.string(), true},
                           {"SSL_CERT_DIR", hashed.string(), true},
                           {"CURL_CA_BUNDLE", ca.string(), false}};
  // An empty entry stands for a variable that was not set.
  std::string saved[3];
  const char* vars[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(vars[i])) saved[i] = v;
  for (const auto& c : cases) {
    // All three are cleared in each round, so one variable at a time decides the result.
    for (const char* v : vars) ::unsetenv(v);
    ::setenv(c.var, c.value.c_str(), 1);
    bool ok = true;
    try {
      Updater(config_for(https.base_url())).refresh();
    } catch (const Error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.trusted) << c.var;
  }
  // The environment belongs to the whole process, so it is put back for the tests that follow.
  for (int i = 0; i < 3; ++i) {
    if (saved[i].empty())
      ::unsetenv(vars[i]);
    else
      ::setenv(vars[i], saved[i].c_str(), 1);
  }
}

// The conformance-suite program, driven like the suite drives it.
class TufConformanceClient : public TufClient {
 protected:
  // Runs the program with `args`, under `wrapper` (a command line) if given.
  int run(Strings args, Strings wrapper = {}) {
    args.insert(args.begin(), (test::binary_dir() / "src/tuf/tuf-conformance-client").string());
    // Goes in front of the program, so the wrapper's command line ends with the program and its
    // arguments.
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    test::RunOptions options;
    options.timeout_seconds = 60;
    if (!wrapper.empty()) {
      // faketime preloads itself; a sanitizer build must let it come first.
      const char* asan = std::getenv("ASAN_OPTIONS");
      // Adds to the caller's options with a colon and does not replace them: "a=1" becomes
      // "a=1:verify_asan_link_order=0".
      options.env_overrides["ASAN_OPTIONS"] =
          std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    }
    auto r = test::run(args, options);
    last_err_ = r.err;
    return r.status;
  }
  // cli/md is separate from the fixture's client folder, so the program has no root until init or
  // a test puts one there.
  Strings base() {
    return {"--metadata-url", server_->base_url() + "metadata/", "--metadata-dir",
            (dir_ / "cli/md").string()};
  }
  std::string last_err_;
};

TEST_F(TufConformanceClient, InitRefreshDownload) {
  repo_->add_target("dir/a b.txt", "hello");
  repo_->add_target("b.txt", "world");
  publish();
  fs::path root = dir_ / "trusted-root.json";
  test::write_file(root, repo_->root_file(1));
  // init must create cli/md itself, as nothing here does, and it may not contact the server.
  EXPECT_EQ(run({"--metadata-dir", (dir_ / "cli/md").string(), "init", root.string()}), 0)
      << last_err_;
  EXPECT_TRUE(requests().empty());
  Strings refresh = base();
  refresh.push_back("refresh");
  EXPECT_EQ(run(refresh), 0) << last_err_;
  fs::create_directories(dir_ / "cli/td");
  // One call asks for two targets: the second name and the address of the targets are appended
  // below.
  Strings download = {"--target-name", "dir/a b.txt", "--target-dir", (dir_ / "cli/td").string()};
  Strings common = base();
  download.insert(download.end(), common.begin(), common.end());
  for (const char* extra : {"--target-name", "b.txt", "--target-base-url"})
    download.push_back(extra);
  download.push_back(server_->base_url() + "targets/");
  download.push_back("download");
  EXPECT_EQ(run(download), 0) << last_err_;
  EXPECT_EQ(test::read_file(dir_ / "cli/td/dir%2Fa%20b.txt"), "hello");
  EXPECT_EQ(test::read_file(dir_ / "cli/td/b.txt"), "world");

  download.insert(download.begin(), {"--target-name", "missing"});
  // After the insertion the new pair is at 0 and 1 and the first real name at 2 and 3, so this
  // range removes the latter. "b.txt" is still asked for, but one name that is not found must make
  // the exit status 1.
  download.erase(download.begin() + 2, download.begin() + 4);  // drop the first real name
  EXPECT_EQ(run(download), 1);
}

// The suite moves the clock with faketime; the program must see it.
TEST_F(TufConformanceClient, SeesTheClockThatFaketimeMoves) {
  test::write_file(dir_ / "trusted-root.json", repo_->root_file(1));
  ASSERT_EQ(run({"--metadata-dir", (dir_ / "cli/md").string(), "init",
                 (dir_ / "trusted-root.json").string()}),
            0);
  Strings refresh = base();
  refresh.push_back("refresh");
  EXPECT_EQ(run(refresh), 0) << last_err_;
  // The roles expire after 365 days, so 400 days ahead they are out of date. The same command has
  // just succeeded without the wrapper, which leaves the clock as the cause.
  EXPECT_EQ(run(refresh, {"/usr/bin/faketime", "-f", "+400d"}), 1);
  EXPECT_NE(last_err_.find("expired"), std::string::npos) << last_err_;
}

TEST_F(TufConformanceClient, FailuresExitWithOne) {
  Strings refresh = base();
  refresh.push_back("refresh");
  // In order: no arguments, no metadata folder, an unknown command, an unknown option, an option
  // without its value, init without a root file, and download without a target.
  const Strings usage_errors[] = {
      {},
      {"refresh"},
      {"--metadata-dir", "x", "frobnicate"},
      {"--metadata-dir", "x", "--bogus", "1", "refresh"},
      {"--metadata-dir"},
      {"--metadata-dir", "x", "init"},
      {"--metadata-dir", "x", "--metadata-url", "http://127.0.0.1:1/", "download"}};
  for (const auto& args : usage_errors) EXPECT_EQ(run(args), 1) << testing::PrintToString(args);

  // An initial root that is not signed by its own keys: no request at all.
  fs::create_directories(dir_ / "cli/md");
  // One file is not JSON at all. The other is a well-formed root signed by an unrelated key, so
  // the program has to check the signature before it uses the network.
  for (std::string bad : {std::string("not json"), repo_->sign_with("root", {generate_key()})}) {
    test::write_file(dir_ / "cli/md/root.json", bad);
    requests();
    EXPECT_EQ(run(refresh), 1);
    EXPECT_TRUE(requests().empty());
  }
  // Nothing listening.
  test::write_file(dir_ / "cli/md/root.json", repo_->root_file(1));
  // The root is valid again, so the failed connection is what causes the exit status.
  EXPECT_EQ(run({"--metadata-url", "http://127.0.0.1:1/", "--metadata-dir",
                 (dir_ / "cli/md").string(), "refresh"}),
            1);
}

}  // namespace
}  // namespace vandrel::tuf
