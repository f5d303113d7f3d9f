#include "zo_launcher/news.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/build_info.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string site() { return std::string(build::kWebsiteHost); }

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The host with each "." written as the escape "%2E".
std::string escaped_dots(const std::string& host) {
  std::string out;
  for (char c : host) out += c == '.' ? std::string("%2E") : std::string(1, c);
  return out;
}

TEST(WebsiteHost, IsTheBuiltInHostOf22LowerCaseCharacters) {
  EXPECT_EQ(build::kWebsiteHost.size(), 22u);
  for (char c : build::kWebsiteHost) EXPECT_FALSE(c >= 'A' && c <= 'Z') << build::kWebsiteHost;
}

TEST(CheckNewsLink, AcceptsPlainHttpsLinksOnTheWebsite) {
  for (const std::string& link : {
           fmt::format("https://{}", site()),
           fmt::format("https://{}/", site()),
           fmt::format("https://{}/news/2024/patch-notes?id=7&lang=en#changes", site()),
           fmt::format("https://www.{}/forum/t/123", site()),
           fmt::format("https://{}/news", upper(site())),
           fmt::format("HTTPS://WWW.{}/news", upper(site())),
           fmt::format("https://{}/caf%C3%A9", site()),
       }) {
    auto ok = check_news_link(link);
    EXPECT_TRUE(ok) << link << ": " << ok.error();
  }
}

TEST(CheckNewsLink, RefusesEverythingElseWithTheRuleText) {
  struct Case {
    std::string link;
    std::string_view prefix;
  };
  const Case cases[] = {
      {fmt::format("http://{}/news", site()), "only https is allowed: "},
      {fmt::format("ftp://{}/news", site()), "only https is allowed: "},
      {fmt::format("{}/news", site()), "no scheme: "},
      {fmt::format("https://user@{}/news", site()), "user info is not allowed: "},
      {fmt::format("https://user:secret@www.{}/", site()), "user info is not allowed: "},
      {fmt::format("https://{}:443/news", site()), "a port is not allowed: "},
      {fmt::format("https://www.{}:8443/", site()), "a port is not allowed: "},
      {fmt::format("https://news.{}/", site()), "not the game's website: "},
      {fmt::format("https://www.www.{}/", site()), "not the game's website: "},
      {fmt::format("https://{}./news", site()), "not the game's website: "},
      {fmt::format("https://{}.evil.example/", site()), "not the game's website: "},
      {fmt::format("https://x{}/", site()), "not the game's website: "},
      {fmt::format("https://evil.example/{}", site()), "not the game's website: "},
      {fmt::format("https://evil.example/?{}", site()), "not the game's website: "},
      {"https://127.0.0.1/news", "not the game's website: "},
      // The host is compared as written: an escaped dot does not make the website's host.
      {fmt::format("https://{}/news", escaped_dots(site())), "not the game's website: "},
      {fmt::format("https://{}/a\xc2\xa0" "b", site()), "not a plain link: "},       // U+00A0
      {fmt::format("https://{}/a\xc2\x85" "b", site()), "not a plain link: "},       // U+0085
      {fmt::format("https://{}/a\xc2\x9b" "b", site()), "not a plain link: "},       // U+009B
      {fmt::format("https://{}/a\xe3\x80\x80" "b", site()), "not a plain link: "},   // U+3000
      {fmt::format("https://{}/a\xe2\x80\xa8" "b", site()), "not a plain link: "},   // U+2028
      {fmt::format("https://{}/a\xe2\x80\x8a" "b", site()), "not a plain link: "},   // U+200A
      {fmt::format("https://{}/a\xe1\x9a\x80" "b", site()), "not a plain link: "},   // U+1680
      {fmt::format("https://{}/a\xff" "b", site()), "not a plain link: "},           // not UTF-8
  };
  for (const Case& c : cases) {
    auto ok = check_news_link(c.link);
    ASSERT_FALSE(ok) << c.link;
    EXPECT_EQ(ok.error(), fmt::format("{}{}", c.prefix, c.link));
  }
  // Blanks and ASCII control characters are refused too, by the address parser or the rule.
  for (std::string_view bad : {" ", "\t", "\n", "\x7f", "\x01"}) {
    std::string link = fmt::format("https://{}/a{}b", site(), bad);
    auto ok = check_news_link(link);
    ASSERT_FALSE(ok) << link;
    EXPECT_TRUE(ok.error().ends_with(link)) << ok.error();
  }
}

// A stand-in for the desktop opener, first on PATH: it notes that it started, waits until the
// test lets it go on (so a caller that waited for it would hang), then writes its argument count
// and first argument.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt;
    fs::create_directories(bin());
    std::string dir = tmp_.path().string();
    test::write_file(bin() / "xdg-open", fmt::format(R"(#!/bin/sh
PATH=/usr/bin:/bin
: > "{0}/started"
n=0
while [ ! -e "{0}/go" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done
printf '%s\n' "$#" "$1" > "{0}/args.tmp"
mv "{0}/args.tmp" "{0}/args"
)", dir));
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    use_path(bin().string());
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  fs::path bin() const { return tmp_.path() / "bin"; }
  void let_go() { test::write_file(tmp_.path() / "go", ""); }
  bool started() const { return fs::exists(tmp_.path() / "started"); }

  // The opener's record, "{argc}\n{first argument}\n", once it has finished (nothing after 10 s).
  std::optional<std::string> wait_for_arguments() const {
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(tmp_.path() / "args")) return test::read_file(tmp_.path() / "args");
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

  test::TempDir tmp_;
  std::optional<std::string> saved_path_;
};

// Children of this process that have ended but were not collected.
int zombie_children() {
  std::string self = fs::read_symlink("/proc/self").string();
  int zombies = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self && state == "Z") ++zombies;
  }
  return zombies;
}

bool no_zombies_within(std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (zombie_children() == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return zombie_children() == 0;
}

TEST_F(FakeOpener, OpenNewsLinkHandsTheLinkOverAsOneArgumentWithoutWaiting) {
  // Characters that a command interpreter would act on reach the opener untouched.
  std::string link = fmt::format("https://www.{}/news?a=1;b=$(touch%20x)&c='q'*!", site());
  ASSERT_TRUE(check_news_link(link)) << check_news_link(link).error();
  auto opened = open_news_link(link);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(fs::exists(tmp_.path() / "args")) << "the opener should still be waiting";
  let_go();
  auto args = wait_for_arguments();
  ASSERT_TRUE(args) << "the opener never finished";
  EXPECT_EQ(*args, fmt::format("1\n{}\n", link));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  EXPECT_TRUE(no_zombies_within(5s));
}

TEST_F(FakeOpener, OpenNewsLinkStartsNothingForARefusedLink) {
  std::string link = fmt::format("https://{}:443/news", site());
  auto opened = open_news_link(link);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), fmt::format("a port is not allowed: {}", link));
  auto other = open_news_link("https://evil.example/");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "not the game's website: https://evil.example/");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(started());
}

TEST_F(FakeOpener, OpenNewsLinkReportsAFailedStartWithItsCode) {
  std::string link = fmt::format("https://{}/news", site());
  use_path((tmp_.path() / "empty").string());
  auto opened = open_news_link(link);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "could not open the link (code 2)");

  fs::permissions(bin() / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  use_path(bin().string());
  if (::access((bin() / "xdg-open").c_str(), X_OK) != 0) {  // root may run anything
    auto refused = open_news_link(link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "could not open the link (code 13)");
  }
}

TEST_F(FakeOpener, OpenPathInFileManagerPassesTheAbsolutePath) {
  fs::path folder = tmp_.path() / "game folder";
  fs::create_directories(folder);
  fs::path relative = fs::relative(folder, fs::current_path());
  platform::open_path_in_file_manager(relative);
  let_go();
  auto args = wait_for_arguments();
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, fmt::format("1\n{}\n", fs::absolute(relative).string()));
  EXPECT_TRUE(no_zombies_within(5s));
}

TEST_F(FakeOpener, OpenPathInFileManagerIgnoresAFailedStart) {
  use_path((tmp_.path() / "empty").string());
  platform::open_path_in_file_manager(tmp_.path());
  platform::open_path_in_file_manager("");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(started());
}

}  // namespace
}  // namespace qlm
