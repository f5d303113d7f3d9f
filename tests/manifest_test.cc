#include "zo_launcher/manifest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "zo_launcher/build_info.h"

namespace qlm {
namespace {

const std::string kBase = "https://updates.example.com";
const std::string kDigest(64, 'a');
const std::string kFilesDigest(64, 'b');

Asset good_asset(const std::string& platform) {
  Asset asset;
  asset.url = fmt::format("{}/game/stable/1.2.3/{}.zip", kBase, platform);
  asset.size = 1234;
  asset.sha256 = kDigest;
  asset.files_url = fmt::format("{}/game/stable/1.2.3/{}.files.json", kBase, platform);
  asset.files_sha256 = kFilesDigest;
  return asset;
}

Manifest good_manifest() {
  Manifest m;
  m.schema = 1;
  m.kind = "game";
  m.channel = "stable";
  m.version = "1.2.3";
  m.published_unix = 1700000000;
  m.build = std::string(40, 'f');
  m.protocol = 7;
  m.server = "eu.example.com:4000";
  m.min_launcher = "0.1.0";
  m.news = {NewsItem{"2024-05-01", "Patch notes", fmt::format("https://{}/news/1", build::kWebsiteHost)}};
  m.platforms["linux-x86_64"] = good_asset("linux-x86_64");
  m.platforms["windows-x86_64"] = good_asset("windows-x86_64");
  return m;
}

std::string site_link(std::string_view path) { return fmt::format("https://{}{}", build::kWebsiteHost, path); }

TEST(ManifestRules, AcceptsAGoodListUnchanged) {
  for (FeedKind kind : {FeedKind::Game, FeedKind::Launcher}) {
    auto m = apply_manifest_rules(good_manifest(), kind, kBase);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, good_manifest());
  }
}

struct RuleCase {
  std::string name;
  std::function<void(Manifest&)> change;
  std::string error;  // empty: accepted
  ManifestError::Kind kind = ManifestError::Kind::Invalid;
};

void run_cases(const std::vector<RuleCase>& cases, FeedKind feed = FeedKind::Game) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good_manifest();
    c.change(m);
    auto result = apply_manifest_rules(std::move(m), feed, kBase);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(result.error().kind, c.kind);
  }
}

TEST(ManifestRules, SchemaVersionsAndBuild) {
  using K = ManifestError::Kind;
  run_cases({
      {"schema 2", [](Manifest& m) { m.schema = 2; }, "the update needs a newer launcher (schema 2)", K::NewerSchema},
      {"schema max", [](Manifest& m) { m.schema = 4294967295u; },
       "the update needs a newer launcher (schema 4294967295)", K::NewerSchema},
      {"schema 0", [](Manifest& m) { m.schema = 0; }, "manifest is not valid: schema 0"},
      {"pre-release", [](Manifest& m) { m.version = "1.2.3-rc.1"; }, ""},
      {"build metadata", [](Manifest& m) { m.version = "1.2.3+5"; },
       "manifest is not valid: version 1.2.3+5 has build metadata"},
      {"two numbers", [](Manifest& m) { m.version = "1.2"; },
       "manifest is not valid: version 1.2: the patch version is missing"},
      {"leading zero", [](Manifest& m) { m.version = "1.02.3"; },
       "manifest is not valid: version 1.02.3: the minor version has a leading zero"},
      {"build upper case", [](Manifest& m) { m.build = std::string(20, 'A') + std::string(20, '9'); }, ""},
      {"no build", [](Manifest& m) { m.build.reset(); }, ""},
      {"build 39", [](Manifest& m) { m.build = std::string(39, 'a'); },
       fmt::format("manifest is not valid: build {} is not a full commit", std::string(39, 'a'))},
      {"build 41", [](Manifest& m) { m.build = std::string(41, 'a'); },
       fmt::format("manifest is not valid: build {} is not a full commit", std::string(41, 'a'))},
      {"build g", [](Manifest& m) { m.build = std::string(39, 'a') + "g"; },
       fmt::format("manifest is not valid: build {}g is not a full commit", std::string(39, 'a'))},
      {"build empty", [](Manifest& m) { m.build = ""; }, "manifest is not valid: build  is not a full commit"},
      {"min_launcher pre-release", [](Manifest& m) { m.min_launcher = "0.2.0-beta.1"; }, ""},
      {"min_launcher absent", [](Manifest& m) { m.min_launcher.reset(); }, ""},
      {"min_launcher metadata", [](Manifest& m) { m.min_launcher = "0.2.0+x"; },
       "manifest is not valid: version 0.2.0+x has build metadata"},
      {"server absent", [](Manifest& m) { m.server.reset(); }, ""},
      {"server port 0", [](Manifest& m) { m.server = "eu.example.com:0"; },
       "manifest is not valid: server eu.example.com:0 is not allowed"},
      {"server no port", [](Manifest& m) { m.server = "eu.example.com"; },
       "manifest is not valid: server eu.example.com is not host:port"},
  });
}

TEST(ManifestRules, Downloads) {
  const std::string other_port = fmt::format("{}:8443/game.zip", kBase);
  run_cases({
      {"empty platforms", [](Manifest& m) { m.platforms.clear(); }, ""},
      {"size 0", [](Manifest& m) { m.platforms["windows-x86_64"].size = 0; },
       "manifest is not valid: windows-x86_64: size or sha256 missing"},
      {"sha256 upper case", [](Manifest& m) { m.platforms["windows-x86_64"].sha256 = std::string(64, 'A'); },
       "manifest is not valid: windows-x86_64: size or sha256 missing"},
      {"sha256 short", [](Manifest& m) { m.platforms["linux-x86_64"].sha256 = std::string(63, 'a'); },
       "manifest is not valid: linux-x86_64: size or sha256 missing"},
      {"url on another port", [&](Manifest& m) { m.platforms["windows-x86_64"].url = other_port; },
       fmt::format("manifest is not valid: {} is not on the update server {}", other_port, kBase)},
      {"url plain http", [](Manifest& m) { m.platforms["windows-x86_64"].url = "http://updates.example.com/g.zip"; },
       "manifest is not valid: only https is allowed: http://updates.example.com/g.zip"},
      {"url on another host", [](Manifest& m) { m.platforms["windows-x86_64"].url = "https://cdn.example.com/g.zip"; },
       fmt::format("manifest is not valid: https://cdn.example.com/g.zip is not on the update server {}", kBase)},
      {"no files_url", [](Manifest& m) { m.platforms["windows-x86_64"].files_url.reset(); },
       "manifest is not valid: windows-x86_64: no file list"},
      {"no files_sha256", [](Manifest& m) { m.platforms["windows-x86_64"].files_sha256.reset(); },
       "manifest is not valid: windows-x86_64: no file list"},
      {"files_url elsewhere", [](Manifest& m) { m.platforms["linux-x86_64"].files_url = "https://evil.example/f.json"; },
       fmt::format("manifest is not valid: https://evil.example/f.json is not on the update server {}", kBase)},
      {"files_sha256 upper", [](Manifest& m) { m.platforms["linux-x86_64"].files_sha256 = std::string(64, 'B'); },
       "manifest is not valid: linux-x86_64: files_sha256"},
      // Two broken platforms: the one whose name sorts first is named.
      {"two broken", [](Manifest& m) {
         m.platforms["windows-x86_64"].size = 0;
         m.platforms["linux-x86_64"].files_url.reset();
       }, "manifest is not valid: linux-x86_64: no file list"},
      {"two broken, byte order", [](Manifest& m) {
         m.platforms["b"] = good_asset("b");
         m.platforms["b"].size = 0;
         m.platforms["B"] = good_asset("B");
         m.platforms["B"].sha256 = "";
       }, "manifest is not valid: B: size or sha256 missing"},
  });
}

TEST(ManifestRules, LauncherListsNeedNoFileList) {
  run_cases({
      {"no files_url", [](Manifest& m) { m.platforms["windows-x86_64"].files_url.reset(); }, ""},
      {"no file list at all", [](Manifest& m) {
         m.platforms["windows-x86_64"].files_url.reset();
         m.platforms["windows-x86_64"].files_sha256.reset();
       }, ""},
      {"files fields broken", [](Manifest& m) {
         m.platforms["linux-x86_64"].files_url = "http://evil.example/";
         m.platforms["linux-x86_64"].files_sha256 = "x";
       }, ""},
      {"size 0 still refused", [](Manifest& m) { m.platforms["windows-x86_64"].size = 0; },
       "manifest is not valid: windows-x86_64: size or sha256 missing"},
  }, FeedKind::Launcher);
}

TEST(ManifestRules, TheFirstBrokenRuleDecides) {
  auto bad_version = [](Manifest& m) { m.version = "1.2.3+x"; };
  auto bad_build = [](Manifest& m) { m.build = "abc"; };
  auto bad_min = [](Manifest& m) { m.min_launcher = "1"; };
  auto bad_server = [](Manifest& m) { m.server = "-bad:1"; };
  auto bad_asset = [](Manifest& m) { m.platforms["linux-x86_64"].size = 0; };
  run_cases({
      {"schema before version", [&](Manifest& m) { m.schema = 3; bad_version(m); },
       "the update needs a newer launcher (schema 3)", ManifestError::Kind::NewerSchema},
      {"schema 0 before version", [&](Manifest& m) { m.schema = 0; bad_version(m); }, "manifest is not valid: schema 0"},
      {"version before build", [&](Manifest& m) { bad_version(m); bad_build(m); },
       "manifest is not valid: version 1.2.3+x has build metadata"},
      {"build before min_launcher", [&](Manifest& m) { bad_build(m); bad_min(m); },
       "manifest is not valid: build abc is not a full commit"},
      {"min_launcher before server", [&](Manifest& m) { bad_min(m); bad_server(m); },
       "manifest is not valid: version 1: the minor version is missing"},
      {"server before platforms", [&](Manifest& m) { bad_server(m); bad_asset(m); },
       "manifest is not valid: server -bad:1 is not allowed"},
      {"address before size", [](Manifest& m) {
         m.platforms["linux-x86_64"].size = 0;
         m.platforms["linux-x86_64"].url = "https://no.example/x";
       }, fmt::format("manifest is not valid: https://no.example/x is not on the update server {}", kBase)},
      {"size before file list", [](Manifest& m) {
         m.platforms["linux-x86_64"].files_url.reset();
         m.platforms["linux-x86_64"].sha256 = "";
       }, "manifest is not valid: linux-x86_64: size or sha256 missing"},
      {"file list before its address", [](Manifest& m) {
         m.platforms["linux-x86_64"].files_url = "https://no.example/f";
         m.platforms["linux-x86_64"].files_sha256.reset();
       }, "manifest is not valid: linux-x86_64: no file list"},
      {"file-list address before its digest", [](Manifest& m) {
         m.platforms["linux-x86_64"].files_url = "https://no.example/f";
         m.platforms["linux-x86_64"].files_sha256 = "";
       }, fmt::format("manifest is not valid: https://no.example/f is not on the update server {}", kBase)},
  });
}

TEST(ManifestRules, CutsAndCleansTheNews) {
  Manifest m = good_manifest();
  m.news.clear();
  for (int i = 0; i < 7; ++i) m.news.push_back(NewsItem{fmt::format("day {}", i), fmt::format("item {}", i), {}});
  m.news[0].text = std::string(250, 'x');
  m.news[1].date = "\t" + std::string(32, 'd') + "\nmore";
  m.news[1].text = "line one\nline two\r\n\x7f\xc2\x85";
  m.news[2].link = "https://evil.example/news";
  m.news[3].link = site_link("/news/3?x=1");
  m.news[4].link = site_link(":443/news/4");
  m.news[4].text = std::string(300, 'y') ;
  std::string e_acute = "\xc3\xa9";
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += e_acute;
  m.news[3].text = long_text;

  auto result = apply_manifest_rules(std::move(m), FeedKind::Game, kBase);
  ASSERT_TRUE(result) << result.error().text();
  const auto& news = result->news;
  ASSERT_EQ(news.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(news[i].date, i == 1 ? std::string(32, 'd') : fmt::format("day {}", i));
  EXPECT_EQ(news[0].text, std::string(200, 'x'));
  EXPECT_EQ(news[1].text, "line oneline two");
  EXPECT_EQ(news[2].link, std::nullopt);
  EXPECT_EQ(news[2].text, "item 2");
  EXPECT_EQ(news[3].link, site_link("/news/3?x=1"));
  EXPECT_EQ(news[3].text.size(), 400u);  // 200 characters of two bytes each
  EXPECT_EQ(news[4].link, std::nullopt);
  EXPECT_EQ(news[4].text, std::string(200, 'y'));
}

TEST(ParseManifest, ADocumentTheReaderRefusesIsAParseError) {
  for (std::string_view document : {"", "not json", "[1, 2", "{\"schema\": 1}"}) {
    auto result = parse_manifest(document, FeedKind::Game, kBase);
    ASSERT_FALSE(result) << document;
    EXPECT_EQ(result.error().kind, ManifestError::Kind::Parse);
    EXPECT_EQ(result.error().text(), fmt::format("manifest is not valid: {}", result.error().detail));
    EXPECT_FALSE(result.error().detail.empty());
  }
}

// A whole game list as the feed publishes it, with seven news items.
std::string game_list_document(std::string_view schema = "1") {
  std::string news;
  for (int i = 0; i < 7; ++i) {
    news += fmt::format(R"({}{{"date": "2024-05-0{}\t", "text": "news\nitem {}", "link": "{}"}})",
                        i ? ", " : "", i + 1, i,
                        i == 1 ? "https://evil.example/" : site_link(fmt::format("/n/{}", i)));
  }
  return fmt::format(R"({{
  "schema": {0},
  "kind": "game",
  "channel": "stable",
  "version": "1.2.3",
  "published_unix": 1700000000,
  "build": "{1}",
  "protocol": 7,
  "server": "eu.example.com:4000",
  "min_launcher": "0.1.0",
  "future_member": {{"ignored": [1, 2, 3]}},
  "news": [{2}],
  "platforms": {{
    "windows-x86_64": {{"url": "{3}/w.zip", "size": 10, "sha256": "{4}", "files_url": "{3}/w.json", "files_sha256": "{5}"}},
    "linux-x86_64": {{"url": "{3}/l.tar.gz", "size": 18446744073709551615, "sha256": "{4}", "files_url": "{3}/l.json", "files_sha256": "{5}"}}
  }}
}}
)",
                     schema, std::string(40, 'A'), news, kBase, kDigest, kFilesDigest);
}

TEST(ParseManifest, ReadsAndChecksAWholeList) {
  auto result = parse_manifest(game_list_document(), FeedKind::Game, kBase);
  ASSERT_TRUE(result) << result.error().text();
  const Manifest& m = *result;
  EXPECT_EQ(m.version, "1.2.3");
  EXPECT_EQ(m.build, std::string(40, 'A'));
  EXPECT_EQ(m.platforms.size(), 2u);
  EXPECT_EQ(m.platforms.at("linux-x86_64").size, 18446744073709551615u);
  ASSERT_EQ(m.news.size(), 5u);
  EXPECT_EQ(m.news[0].date, "2024-05-01");
  EXPECT_EQ(m.news[0].text, "newsitem 0");
  EXPECT_EQ(m.news[0].link, site_link("/n/0"));
  EXPECT_EQ(m.news[1].link, std::nullopt);
  EXPECT_EQ(m.news[4].text, "newsitem 4");
}

TEST(ParseManifest, ReadingComesBeforeEveryRule) {
  auto newer = parse_manifest(game_list_document("2"), FeedKind::Game, kBase);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(), ManifestError::newer_schema(2));

  // schema 0 would be refused by the rules, but the repeated member is refused first.
  std::string repeated = game_list_document("0");
  repeated.replace(repeated.find("\"kind\""), 6, "\"schema\"");
  auto refused = parse_manifest(repeated, FeedKind::Game, kBase);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ManifestError::Kind::Parse);
  EXPECT_NE(refused.error().detail.find("schema"), std::string::npos) << refused.error().detail;

  auto zero = parse_manifest(game_list_document("0"), FeedKind::Game, kBase);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "manifest is not valid: schema 0");
}

TEST(CheckServerAddress, AcceptsHostAndPortOnly) {
  const std::string host253(253, 'h');
  const std::string host254(254, 'h');
  for (std::string_view ok : {"eu.example.com:4000", "h:1", "h:65535", "127.0.0.1:4000", "a-b.C9:080",
                              "x:00001", "host.:4000"}) {
    EXPECT_TRUE(check_server_address(ok)) << ok;
  }
  EXPECT_TRUE(check_server_address(host253 + ":1"));

  struct Case {
    std::string text;
    std::string_view rule;
  };
  const Case cases[] = {
      {"eu.example.com", "not host:port"},
      {"", "not host:port"},
      {"h:0", "not allowed"},
      {"h:00000", "not allowed"},
      {"h:65536", "not allowed"},
      {"h:123456", "not allowed"},
      {"h:+80", "not allowed"},
      {"h:-80", "not allowed"},
      {"h:", "not allowed"},
      {"h: 80", "not allowed"},
      {":80", "not allowed"},
      {"-h:80", "not allowed"},
      {host254 + ":80", "not allowed"},
      {"my_host:80", "not allowed"},
      {"[::1]:4000", "not allowed"},
      {"a:b:4000", "not allowed"},
      {"h\xc3\xa9:80", "not allowed"},
      {"h h:80", "not allowed"},
  };
  for (const Case& c : cases) {
    auto r = check_server_address(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), fmt::format("server {} is {}", c.text, c.rule));
  }
}

TEST(IsSha256Hex, WantsExactly64LowerCaseHexDigits) {
  EXPECT_TRUE(is_sha256_hex(std::string(64, '0')));
  EXPECT_TRUE(is_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string(), std::string(63, 'a') + " "}) {
    EXPECT_FALSE(is_sha256_hex(bad)) << bad;
  }
}

TEST(CleanNewsText, DropsControlsAndCountsScalarValues) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"", 5, ""},
      {"a\tb\nc\rd", 3, "abc"},
      {"\n\n\nabc", 2, "ab"},
      {"x\x7f\xc2\x80\xc2\x9f\xc2\xa0y", 10, "x\xc2\xa0y"},  // U+00A0 is not a control character
      {std::string_view("a\0b", 3), 5, "ab"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"\xf0\x9f\x8e\xae\xe2\x80\xa6z", 2, "\xf0\x9f\x8e\xae\xe2\x80\xa6"},
      {"a\xff" "b", 5, "a\xef\xbf\xbd" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_news_text(c.text, c.limit), c.want) << c.text;
}

TEST(AssetForPlatform, FindsTheExactName) {
  Manifest m = good_manifest();
  auto found = asset_for_platform(m, "windows-x86_64");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, good_asset("windows-x86_64"));
  for (std::string_view name : {"Windows-x86_64", "windows-x86_64 ", "windows", ""}) {
    auto missing = asset_for_platform(m, name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(), ManifestError::no_download(std::string(name)));
    EXPECT_EQ(missing.error().text(), fmt::format("no download for {}", name));
  }
}

}  // namespace
}  // namespace qlm
