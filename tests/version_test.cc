/*
 * Tests the version grammar by parsing text and checking the fields, the printed form or the exact
 * error text, then tests the precedence order, the strict parse and the newer-version check. Each
 * accepted text must print back unchanged through to_string. The order test compares every pair of
 * one ascending list. The strict parser's failures must be ManifestError values of kind Invalid.
 * The newer-version cases include a current version that is missing or does not parse.
 */
#include "zo_launcher/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm {
namespace {

TEST(ParseVersion, ReadsEveryPartOfTheGrammar) {
  // One text that uses every part: three numbers, a pre-release whose identifier "x-y" holds a
  // hyphen, and build metadata whose "007" keeps its leading zero, which the pre-release would
  // refuse.
  auto v = parse_version("1.22.333-rc.1.x-y+build.007");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(to_string(*v), "1.22.333-rc.1.x-y+build.007");

  // Each text must print back byte for byte, so identifiers keep their written form. The list
  // includes the 64-bit maximum as major and minor, a pre-release of just "-", and a 23-digit
  // numeric pre-release identifier that is too large for 64 bits yet accepted.
  for (std::string_view text : {"0.0.0", "1.2.3-rc.1", "1.0.0-0A.is.legal", "1.0.0-0.3.7",
                                "1.0.0+21AF26D3----117B344092BD", "1.0.0-beta+exp.sha.5114f85",
                                "1.0.0--", "18446744073709551615.18446744073709551615.0",
                                "1.0.0-99999999999999999999999"}) {
    auto parsed = parse_version(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(to_string(*parsed), text);
  }
}

TEST(ParseVersion, RefusesWhatTheGrammarDoesNotAllow) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Error texts are compared exactly. A printable byte is quoted ('x'), while a space, a line feed
  // or a non-ASCII byte is shown in hex (0x20, 0x0a, 0xc3). "1.0.0-+b" fails on the empty
  // pre-release identifier before the build part is read, and 18446744073709551616 is one above
  // the 64-bit maximum.
  const Case cases[] = {
      {"", "empty text"},
      {"1", "the minor version is missing"},
      {"1.2", "the patch version is missing"},
      {"1.2.", "the patch version is missing"},
      {"1.2.3.4", "unexpected '.' after the patch version"},
      {"v1.2.3", "unexpected 'v' in the major version"},
      {" 1.2.3", "unexpected byte 0x20 in the major version"},
      {"1.2.3 ", "unexpected byte 0x20 after the patch version"},
      {"-1.2.3", "unexpected '-' in the major version"},
      {"1.x.3", "unexpected 'x' in the minor version"},
      {"1,2.3", "unexpected ',' after the major version"},
      {"01.0.0", "the major version has a leading zero"},
      {"1.00.0", "the minor version has a leading zero"},
      {"1.0.01", "the patch version has a leading zero"},
      {"18446744073709551616.0.0", "the major version is too large"},
      {"1.0.0-", "empty identifier in the pre-release"},
      {"1.0.0-a..b", "empty identifier in the pre-release"},
      {"1.0.0-a.", "empty identifier in the pre-release"},
      {"1.0.0-+b", "empty identifier in the pre-release"},
      {"1.0.0-01", "the pre-release identifier 01 has a leading zero"},
      {"1.0.0-a_b", "unexpected '_' in the pre-release"},
      {"1.0.0-\xc3\xa9", "unexpected byte 0xc3 in the pre-release"},
      {"1.0.0+", "empty identifier in the build metadata"},
      {"1.0.0+a..b", "empty identifier in the build metadata"},
      {"1.0.0+a+b", "unexpected '+' in the build metadata"},
      {"1.0.0-a\n", "unexpected byte 0x0a in the pre-release"},
  };
  for (const Case& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

// The 32 entries pin down the ordering rules. Numeric identifiers are compared by value even
// beyond 64 bits, so 18446744073709551616 ranks below 99999999999999999999999. Numeric identifiers
// rank below any alphanumeric one. Alphanumeric identifiers compare by bytes ("-" < "A" < "a"). A
// shorter identifier list ranks below a longer one with the same start ("a" < "a-b", "alpha" <
// "alpha.1"). A release ranks above its own pre-releases.
TEST(CompareVersions, FollowsSemverPrecedence) {
  // Each entry ranks strictly above every entry before it.
  const std::vector<std::string_view> ascending = {
      "0.0.0",
      "0.0.1",
      "0.1.0",
      "0.9.9",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-18446744073709551616",
      "1.0.0-99999999999999999999999",
      "1.0.0--",
      "1.0.0-A",
      "1.0.0-a",
      "1.0.0-a.b",
      "1.0.0-a-b",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0-rc.1.0",
      "1.0.0-rc.2",
      "1.0.0-rc.10",
      "1.0.0",
      "1.0.1",
      "1.1.0-beta",
      "1.1.0",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  std::vector<Version> versions;
  for (std::string_view text : ascending) {
    auto v = parse_version(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    versions.push_back(*v);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // Expecting i <=> j makes each version equal only to itself and ordered against every other
      // entry in both directions.
      EXPECT_EQ(compare_versions(versions[i], versions[j]), i <=> j)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(CompareVersions, IgnoresBuildMetadata) {
  auto a = parse_version("1.0.0-rc.1+a");
  auto b = parse_version("1.0.0-rc.1+b.2");
  ASSERT_TRUE(a && b);
  // Ordering skips build metadata while operator== still sees it, so two versions can be equally
  // ranked yet unequal.
  EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::equal);
  EXPECT_NE(*a, *b);
}

// Strict parsing refuses any build metadata and wraps each grammar error as "version {text}:
// {error}". With empty text this yields "version : empty text".
TEST(ParseStrictVersion, AcceptsOnlyCanonicalVersionsWithoutBuildMetadata) {
  auto ok = parse_strict_version("1.2.3-rc.1");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->pre_release, (std::vector<std::string>{"rc", "1"}));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"1.2.3+5", "manifest is not valid: version 1.2.3+5 has build metadata"},
      {"1.2.3-rc.1+5", "manifest is not valid: version 1.2.3-rc.1+5 has build metadata"},
      {"1.2", "manifest is not valid: version 1.2: the patch version is missing"},
      {"01.0.0", "manifest is not valid: version 01.0.0: the major version has a leading zero"},
      {"", "manifest is not valid: version : empty text"},
  };
  for (const Case& c : cases) {
    auto v = parse_strict_version(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, ManifestError::Kind::Invalid);
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(IsNewerVersion, RanksTheCandidateAboveTheCurrentVersion) {
  struct Case {
    std::optional<std::string_view> current;
    std::string_view candidate;
    bool newer;
  };
  // A missing or unparsable current version, or one with build metadata, ranks below any valid
  // candidate. A candidate with build metadata, or one that does not parse, is never newer, even
  // when there is no current version.
  const Case cases[] = {
      {"1.0.0", "1.0.1", true},
      {"1.0.0", "1.1.0-beta", true},
      {"1.0.0", "1.0.0", false},
      {"1.0.0", "1.0.0-rc.1", false},
      {"1.0.0", "0.9.9", false},
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0-rc.2", "1.0.0-rc.10", true},
      {std::nullopt, "1.0.0", true},
      {"not a version", "1.0.0", true},
      {"1.0.0+7", "0.0.1", true},
      {std::nullopt, "1.0.0+1", false},
      {"0.1.0", "1.0.0+1", false},
      {std::nullopt, "1.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.current, c.candidate), c.newer)
        << c.current.value_or("(none)") << " -> " << c.candidate;
  }
}

}  // namespace
}  // namespace qlm
