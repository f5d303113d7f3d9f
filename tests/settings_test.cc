/*
 * Checks the launcher's settings helpers: parsing minisign public keys, choosing the client
 * executable name, building paths inside the data folder, the environment rules that pick that
 * folder and the proxy, and the record load_settings builds. EnvGuard lets each test change
 * environment variables for its own run.
 */
#include "zo_launcher/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// Reads a key file by name from the folder given by QLM_TEST_PKI.
std::string key_text(const char* name) {
  return test::read_file(fs::path(QLM_TEST_PKI) / name);
}

TEST(ParseReleaseKey, ReadsKeysMadeByMinisign) {
  std::string text = key_text("key1.pub");
  auto key = parse_release_key(text);
  ASSERT_TRUE(key);
  // The untrusted comment names the key id as one hexadecimal number, without leading zeros, so
  // the file is 112 or 113 bytes long depending on the key.
  std::uint64_t id = 0;
  // key_id stores its eight bytes least significant first, so the loop starts at byte 7 and shifts
  // each byte in; bytes {0x01, 0, 0, 0, 0, 0, 0, 0} give id 1, printed as "1".
  for (int i = 7; i >= 0; --i) id = (id << 8) | key->key_id[static_cast<size_t>(i)];
  EXPECT_EQ(text.substr(0, text.find('\n')),
            fmt::format("untrusted comment: minisign public key {:X}", id));

  // Everything after the first newline is the bare base64 line, and it must parse to the same
  // public key as the whole file.
  std::string line = text.substr(text.find('\n') + 1);
  auto bare = parse_release_key(line);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->public_key, key->public_key);
  // Unicode white space around the text is removed first.
  EXPECT_TRUE(parse_release_key("\u00a0 \t" + text + "\u3000\n"));
}

TEST(ParseReleaseKey, RefusesWhatIsNotAKey) {
  std::string text = key_text("key1.pub");
  // Takes the 56 base64 characters of the key line, so substr(0, 55) below is one character short.
  std::string line = text.substr(text.find('\n') + 1, 56);
  std::string wrong_algorithm = line;
  wrong_algorithm[1] = 'X';  // "RW" -> "RX": the algorithm bytes no longer read "Ed"
  for (const std::string& bad :
       {std::string(), std::string("not base64"), line.substr(0, 55), wrong_algorithm,
        "comment without prefix\n" + line + "\n", text + text}) {
    EXPECT_FALSE(parse_release_key(bad)) << bad;
  }
}

// Only a value starting with lowercase "windows" gets the .exe suffix; "window" is too short and
// "Windows" differs in case.
TEST(ClientExeName, WindowsPrefixOnly) {
  EXPECT_EQ(client_exe_name("windows"), "zo_client.exe");
  EXPECT_EQ(client_exe_name("windows-x86_64"), "zo_client.exe");
  EXPECT_EQ(client_exe_name("window"), "zo_client");
  EXPECT_EQ(client_exe_name("Windows-x86_64"), "zo_client");
  EXPECT_EQ(client_exe_name("linux-x86_64"), "zo_client");
}

TEST(DataFolderPaths, JoinInsideTheDataFolder) {
  fs::path d = "/data/Quellmoor";
  // Staging and replaced folders sit beside the version folder under game, named by the version
  // plus a suffix.
  EXPECT_EQ(staging_dir(d, "1.2.3"), fs::path("/data/Quellmoor/game/1.2.3~staging"));
  EXPECT_EQ(replaced_dir(d, "1.2.3"), fs::path("/data/Quellmoor/game/1.2.3~replaced"));
  EXPECT_EQ(version_dir(d, "1.2.3"), fs::path("/data/Quellmoor/game/1.2.3"));
  EXPECT_EQ(state_path(d), fs::path("/data/Quellmoor/state.json"));
  EXPECT_EQ(start_confirmation_path(d, "0.2.0"), fs::path("/data/Quellmoor/launcher-ok-0.2.0"));
  EXPECT_EQ(installed_launcher_path(d), fs::path("/data/Quellmoor/Quellmoor"));
  EXPECT_EQ(news_cache_path(d), fs::path("/data/Quellmoor/news-cache.json"));
}

// Sets or unsets environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    // A nullopt entry means the variable was unset, so the destructor unsets it rather than
    // setting it to empty.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The search order is LOCALAPPDATA, then XDG_DATA_HOME, then HOME with .local/share, each with
// Quellmoor appended.
TEST(DataFolder, FollowsTheEnvironmentRule) {
  EnvGuard env;
  env.set("LOCALAPPDATA", "/x/local/");
  EXPECT_EQ(data_folder(), fs::path("/x/local/Quellmoor"));
  env.set("LOCALAPPDATA", "");
  // An empty LOCALAPPDATA gives no folder at all, even with other variables set, while a relative
  // value falls through to the next source.
  EXPECT_FALSE(data_folder());
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(data_folder(), fs::path("/xdg/Quellmoor"));
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", "/home/p");
  EXPECT_EQ(data_folder(), fs::path("/home/p/.local/share/Quellmoor"));
  // A relative value names no folder: the next source applies.
  env.set("XDG_DATA_HOME", "rel");
  EXPECT_EQ(data_folder(), fs::path("/home/p/.local/share/Quellmoor"));
  env.set("XDG_DATA_HOME", "/xdg");
  env.set("LOCALAPPDATA", "rel/local");
  EXPECT_EQ(data_folder(), fs::path("/xdg/Quellmoor"));
  env.set("LOCALAPPDATA", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_FALSE(data_folder());
  auto settings = load_settings();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "no folder for the game data was found");
}

TEST(LoadSettings, BuildsTheRecordFromBuiltInConstants) {
  EnvGuard env;
  // The folder does not exist, so load_settings must build the record without creating it.
  env.set("LOCALAPPDATA", "/does/not/exist");
  auto settings = load_settings();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->data_dir, fs::path("/does/not/exist/Quellmoor"));
  EXPECT_EQ(settings->channel, "stable");
  EXPECT_EQ(settings->platform, "linux-x86_64");
  EXPECT_EQ(settings->release_keys.size(), 2u);
  EXPECT_EQ(settings->retry_pause, std::chrono::seconds(5));
  EXPECT_FALSE(settings->exe_path.empty());
  ASSERT_TRUE(settings->http_client);
  const auto& http = settings->http_client->config();
  EXPECT_EQ(http.user_agent, "QuellmoorLauncher/0.1.0");
  EXPECT_EQ(http.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(http.read_timeout, std::chrono::seconds(30));
  EXPECT_EQ(http.head_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(http.https_only);
  EXPECT_EQ(http.max_redirects, 0);
  EXPECT_EQ(http.max_idle_connections, 10u);
  EXPECT_EQ(http.max_idle_per_host, 3u);
  EXPECT_EQ(http.idle_timeout, std::chrono::seconds(15));
}

TEST(ProxyEnvironment, FirstSetVariableWinsAndNoProxyIsKept) {
  EnvGuard env;
  // Clears all eight variables first, so values from the outer environment cannot leak into the
  // expectations.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy", "NO_PROXY", "no_proxy"}) {
    env.set(name, nullptr);
  }
  platform::HttpClientConfig config;
  platform::apply_proxy_environment(config);
  EXPECT_FALSE(config.proxy);
  EXPECT_FALSE(config.no_proxy);
  env.set("http_proxy", "http://h:1");
  env.set("HTTPS_PROXY", "http://s:2");
  env.set("no_proxy", "a.example");
  // HTTPS_PROXY beats http_proxy, and the lowercase no_proxy is used when it is the only one set.
  platform::apply_proxy_environment(config);
  EXPECT_EQ(config.proxy, "http://s:2");
  EXPECT_EQ(config.no_proxy, "a.example");
  env.set("all_proxy", "http://all:3");
  env.set("NO_PROXY", "b.example");
  // The same config is filled again: all_proxy now beats HTTPS_PROXY and NO_PROXY beats no_proxy,
  // so each call overwrites the earlier values.
  platform::apply_proxy_environment(config);
  EXPECT_EQ(config.proxy, "http://all:3");
  EXPECT_EQ(config.no_proxy, "b.example");
}

}  // namespace
}  // namespace qlm
