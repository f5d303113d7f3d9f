/*
 * Builds the launcher's one settings record from build-time constants and the environment, and
 * names every file and folder it keeps under the data folder. load_settings needs both a data
 * folder and the running executable's path, and fails with a text when either is missing; every
 * other field comes from constants. The path helpers only join names onto a given folder, so
 * callers may use them before the folder exists.
 */
#include "zo_launcher/settings.h"

#include <fmt/format.h>

#include "platform/env.h"
#include "zo_launcher/build_info.h"
#include "zo_launcher/text.h"

namespace qlm {

namespace fs = std::filesystem;

std::string_view launcher_version() { return build::kLauncherVersion; }

std::string user_agent() { return fmt::format("QuellmoorLauncher/{}", launcher_version()); }

platform::HttpClientConfig default_http_config() {
  platform::HttpClientConfig config;
  config.user_agent = user_agent();
  // The certificate bundle is copied out of the build constant, so the configuration owns its own
  // string.
  config.ca_bundle_pem = std::string(build::kCaBundlePem);
  // The environment's proxy settings are applied last, after the fixed fields are filled in.
  platform::apply_proxy_environment(config);
  return config;
}

std::optional<fs::path> data_folder() {
  auto base = platform::local_app_data();
  // Without a local application data folder there is no data folder, and load_settings fails on
  // it.
  if (!base) return std::nullopt;
  return *base / kTitle;
}

std::optional<ReleaseKey> parse_release_key(std::string_view text) {
  // Surrounding Unicode white space is trimmed first, so a key text with a trailing newline still
  // decodes.
  return platform::decode_minisign_public_key(trim_unicode_white_space(text));
}

Result<LauncherSettings> load_settings() {
  auto dir = data_folder();
  if (!dir) return fail("no folder for the game data was found");
  auto exe = platform::current_exe_path();
  if (!exe) return fail(exe.error());
  LauncherSettings settings;
  settings.data_dir = std::move(*dir);
  settings.http_client = std::make_unique<platform::HttpClient>(default_http_config());
  // A built-in key that fails to decode is dropped without an error, so release_keys can end up
  // shorter than the list, or empty.
  for (std::string_view text : build::kReleaseKeyTexts) {
    if (auto key = parse_release_key(text)) settings.release_keys.push_back(*key);
  }
  settings.feed_url = std::string(build::kFeedUrl);
  settings.channel = std::string(kChannel);
  settings.platform = std::string(build::kPlatform);
  settings.exe_path = std::move(*exe);
  settings.retry_pause = std::chrono::seconds(5);
  return settings;
}

std::string client_exe_name(std::string_view platform) {
  // The test is case-sensitive: "windows-x64" gives "zo_client.exe", but "Windows" gives
  // "zo_client".
  return platform.starts_with("windows") ? "zo_client.exe" : "zo_client";
}

std::string launcher_exe_name() {
  // The launcher carries ".exe" exactly when the client does on the built platform, so it gives
  // "Quellmoor.exe" or "Quellmoor".
  return client_exe_name(build::kPlatform) == "zo_client.exe" ? fmt::format("{}.exe", kTitle)
                                                              : std::string(kTitle);
}

fs::path state_path(const fs::path& d) { return d / "state.json"; }
fs::path game_dir(const fs::path& d) { return d / "game"; }
fs::path version_dir(const fs::path& d, std::string_view v) { return game_dir(d) / v; }
// '~' is in no version's name (a strict version holds digits, letters, '.' and '-' only), so no
// version's folder can ever be taken for another version's temporary folder.
fs::path staging_dir(const fs::path& d, std::string_view v) {
  return game_dir(d) / fmt::format("{}~staging", v);
}
fs::path replaced_dir(const fs::path& d, std::string_view v) {
  return game_dir(d) / fmt::format("{}~replaced", v);
}
fs::path downloads_dir(const fs::path& d) { return d / "downloads"; }
fs::path installed_launcher_path(const fs::path& d) { return d / launcher_exe_name(); }
fs::path client_log_path(const fs::path& d) { return d / "zo_client.log"; }
fs::path game_lock_path(const fs::path& d) { return d / "game.lock"; }
fs::path news_cache_path(const fs::path& d) { return d / "news-cache.json"; }
fs::path log_path(const fs::path& d) { return d / "launcher.log"; }
fs::path start_confirmation_path(const fs::path& d, std::string_view v) {
  // For version "1.2.0" this gives d/"launcher-ok-1.2.0", a file directly in the data folder
  // rather than under game.
  return d / fmt::format("launcher-ok-{}", v);
}

}  // namespace qlm
