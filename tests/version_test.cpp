// Version parsing and order, channels, and release target names.
#include "updater/version.h"

#include <gtest/gtest.h>

namespace vandrel::updater {
namespace {

// Numbers compare part by part as integers, so 5.10 follows 5.9. At equal numbers the order is a,
// b, rc, final, each with its own number compared the same way (rc9 before rc10).
TEST(Version, OrderTable) {
  // Each pair: a < b.
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"5.0", "5.1"},        {"5.1", "5.10"},       {"5.9", "5.10"},
      {"5.10", "6.0"},       {"6.0a1", "6.0"},      {"6.0a1", "6.0a2"},
      {"6.0a9", "6.0b1"},    {"6.0b2", "6.0rc1"},   {"6.0rc1", "6.0"},
      {"6.0rc1", "6.0rc10"}, {"6.0rc9", "6.0rc10"}, {"5.10", "6.0a1"},
      {"6", "6.0.1"},        {"6.0", "6.0.0.1"},    {"4294967.1", "4294967.2"},
  };
  for (const auto& [a, b] : ascending) {
    SCOPED_TRACE(a + " < " + b);
    // Both directions are checked, so a comparison that calls the pair equal, or smaller either
    // way round, fails.
    EXPECT_LT(parse_version(a), parse_version(b));
    EXPECT_GT(parse_version(b), parse_version(a));
  }
  // Missing parts count as zero, which is also why 6 sorts before 6.0.1.
  EXPECT_EQ(parse_version("6.0"), parse_version("6.0.0"));
  EXPECT_EQ(parse_version("6"), parse_version("6.0"));
}

TEST(Version, CanonicalText) {
  for (const char* text : {"5.1", "5.10", "6.0rc1", "6.0b2", "6.0a1", "1.2.3.4"}) {
    EXPECT_EQ(to_string(parse_version(text)), text);
  }
}

// The whole text has to match: a trailing blank, a leading v, a suffix without its number or one
// in capitals throws, and so do a ten-digit number and nine parts.
TEST(Version, RejectsWhatIsNoVersion) {
  for (const char* text :
       {"", ".", "5.", ".5", "5..1", "v5.1", "5.1-rc1", "5.1rc", "5.1c1", "5.1rc1a1", "5.1 ",
        "5.1.tar", "-1", "5,1", "1234567890.0", "1.2.3.4.5.6.7.8.9", "6.0RC1"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_version(text), VersionError);
  }
}

TEST(Version, ChannelsOfferTheirKindAndUp) {
  struct Case {
    std::optional<std::string> channel;
    bool alpha, beta, candidate, final;
  };
  // No channel means final releases only; each channel adds its own kind and those later in the
  // order, so b takes 6.0b2 and 6.0rc1 but not 6.0a1.
  const Case cases[] = {
      {std::nullopt, false, false, false, true},
      {"rc", false, false, true, true},
      {"b", false, true, true, true},
      {"a", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel.value_or("none"));
    EXPECT_EQ(channel_offers(c.channel, parse_version("6.0a1")), c.alpha);
    EXPECT_EQ(channel_offers(c.channel, parse_version("6.0b2")), c.beta);
    EXPECT_EQ(channel_offers(c.channel, parse_version("6.0rc1")), c.candidate);
    EXPECT_EQ(channel_offers(c.channel, parse_version("6.0")), c.final);
  }
  // An unknown channel throws even for a final version, and the empty string is not the same as no
  // channel.
  for (const char* bad : {"", "beta", "RC", "c"}) {
    EXPECT_THROW(channel_offers(std::string(bad), parse_version("6.0")), VersionError) << bad;
  }
}

TEST(Version, ReleaseNames) {
  EXPECT_EQ(parse_release_name("Vandrel", "Vandrel-5.1.tar.gz"), parse_version("5.1"));
  EXPECT_EQ(parse_release_name("Vandrel", "Vandrel-6.0rc1.tar.gz"), parse_version("6.0rc1"));
  // Names that don't fit give no value instead of an exception, even where the middle is no
  // version, as in Vandrel-latest.tar.gz. Case and the whole name count, so a leading directory is
  // refused.
  for (const char* other :
       {"Vandrel-5.1.tar", "Vandrel-5.1.zip", "Vandrel5.1.tar.gz", "Vandrel2-5.1.tar.gz",
        "vandrel-5.1.tar.gz", "Vandrel-.tar.gz", "Vandrel-5.1.patch.tar.gz", "x/Vandrel-5.1.tar.gz",
        "Vandrel-latest.tar.gz", "Other-5.1.tar.gz"}) {
    EXPECT_EQ(parse_release_name("Vandrel", other), std::nullopt) << other;
  }
  EXPECT_EQ(release_name("Vandrel", parse_version("6.0b2")), "Vandrel-6.0b2.tar.gz");
}

}  // namespace
}  // namespace vandrel::updater
