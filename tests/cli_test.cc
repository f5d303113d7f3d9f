// The console modes of the built executable, run as a user would.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

fs::path launcher(const char* variant = nullptr) {
  return variant ? test::binary_dir() / "e2e" / variant / "Quellmoor" : test::binary_dir() / "Quellmoor";
}

const std::regex kVersionLine(
    R"(Quellmoor launcher 0\.1\.0 \(build [0-9a-f]{40}; feed mode; window built in\))");

TEST(Cli, VersionLineNeedsNoSettings) {
  for (auto env : {std::optional<std::string>("/tmp"), std::optional<std::string>()}) {
    test::RunOptions options;
    options.env["LOCALAPPDATA"] = env;
    options.env["XDG_DATA_HOME"] = std::nullopt;
    options.env["HOME"] = std::nullopt;
    auto r = test::run_program({launcher().string(), "--version", "--headless"}, options);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(r.out_lines()[0], kVersionLine)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, SelfCheckPassesInANormalEnvironment) {
  test::TempDir dir;
  test::RunOptions options;
  options.env["LOCALAPPDATA"] = dir.path().string();
  auto r = test::run_program({launcher().string(), "--version", "--self-check"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], kVersionLine));
  EXPECT_EQ(lines[1], "ok: feed https://updates.play-quellmoor.example (channel stable)");
  EXPECT_EQ(lines[2], "ok: platform linux-x86_64");
  EXPECT_EQ(lines[3], "ok: data folder " + (dir.path() / "Quellmoor").string());
  EXPECT_EQ(lines[4], "ok: 2 release key(s)");
  EXPECT_EQ(lines[5], "self-check: ok");
  EXPECT_FALSE(fs::exists(dir.path() / "Quellmoor")) << "the self-check creates nothing";
}

TEST(Cli, SelfCheckFailsWithoutADataFolder) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", ""}}},
      {{{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}}},
  };
  for (const Case& c : cases) {
    test::RunOptions options;
    options.env = c.env;
    auto r = test::run_program({launcher().string(), "--self-check"}, options);
    EXPECT_EQ(r.exit_code, 1);
    auto lines = r.out_lines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], "FAIL: no folder for the game data was found");
    EXPECT_EQ(lines[2], "self-check: FAILED");
  }
}

TEST(Cli, SelfCheckOfATestBuildShowsItsFeedAndOneGoodKey) {
  test::TempDir dir;
  test::RunOptions options;
  options.env["LOCALAPPDATA"] = dir.path().string();
  auto r = test::run_program({launcher("onekey").string(), "--self-check"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[1], "ok: feed https://127.0.0.1:8443 (channel stable)");
  EXPECT_EQ(lines[4], "ok: 1 release key(s)");
}

TEST(Cli, StartWithoutSettingsReportsOnStandardError) {
  test::RunOptions options;
  options.env["LOCALAPPDATA"] = "";
  auto r = test::run_program({launcher().string(), "--headless"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Quellmoor: no folder for the game data was found\n");
}

}  // namespace
}  // namespace qlm
