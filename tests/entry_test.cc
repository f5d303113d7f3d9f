/*
 * Checks parse_launch_options against a table of argument lists, each paired with the options it
 * must yield. The cases show the following rules. Flags may come in any order and may repeat.
 * Exact lower-case spellings only count, and unknown words are ignored. --parent-pid and
 * --after-update each take the next word as their value, even when that word is a flag. A bad or
 * missing value leaves the option at its default.
 */
#include "zo_launcher/entry.h"

#include <gtest/gtest.h>

#include <vector>

namespace qlm {
namespace {

LaunchOptions scan(std::vector<std::string_view> args) { return parse_launch_options(args); }

TEST(LaunchOptions, ScansTable) {
  struct Case {
    std::vector<std::string_view> args;
    LaunchOptions want;
  };
  // For --parent-pid, a leading '+' and leading zeros are accepted, and the range runs from 0 to
  // 4294967295. A later bad value drops an earlier good one. In the --after-update case,
  // "--headless" is consumed as the version, so headless stays false.
  const std::vector<Case> cases = {
      {{"q"}, {}},
      {{"q", "--version", "--self-check"}, {.self_check = true, .show_version = true}},
      {{"q", "--self-check", "--version"}, {.self_check = true, .show_version = true}},
      {{"--self-check"}, {.self_check = true}},
      {{"q", "--headless", "--no-play", "--headless"}, {.headless = true, .no_play = true}},
      {{"q", "--uninstall"}, {.uninstall = true}},
      {{"q", "--parent-pid", "+42"}, {.parent_pid = 42}},
      {{"q", "--parent-pid", "007"}, {.parent_pid = 7}},
      {{"q", "--parent-pid", "0"}, {.parent_pid = 0}},
      {{"q", "--parent-pid", "4294967295"}, {.parent_pid = 4294967295u}},
      {{"q", "--parent-pid", "4294967296"}, {}},
      {{"q", "--parent-pid", "-1"}, {}},
      {{"q", "--parent-pid", ""}, {}},
      {{"q", "--parent-pid", "+"}, {}},
      {{"q", "--parent-pid", "1x"}, {}},
      {{"q", "--parent-pid"}, {}},
      {{"q", "--parent-pid", "5", "--parent-pid", "bad"}, {}},
      {{"q", "--parent-pid", "--headless"}, {}},
      {{"q", "--after-update", "0.1.0"}, {.after_update = true}},
      {{"q", "--after-update"}, {}},
      {{"q", "--after-update", "0.1.0", "--after-update"}, {}},
      {{"q", "--after-update", "--headless"}, {.after_update = true}},
      {{"q", "--HEADLESS", "--headless=1", "--Version", "-h"}, {}},
  };
  // The fields are compared one by one, and the argument list is printed with any failure, so a
  // mismatch names the case that caused it.
  for (const Case& c : cases) {
    LaunchOptions got = scan(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.self_check, c.want.self_check) << where;
    EXPECT_EQ(got.show_version, c.want.show_version) << where;
    EXPECT_EQ(got.headless, c.want.headless) << where;
    EXPECT_EQ(got.no_play, c.want.no_play) << where;
    EXPECT_EQ(got.uninstall, c.want.uninstall) << where;
    EXPECT_EQ(got.after_update, c.want.after_update) << where;
    EXPECT_EQ(got.parent_pid, c.want.parent_pid) << where;
  }
}

}  // namespace
}  // namespace qlm
