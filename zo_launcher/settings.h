// The launcher's run-time settings, built once at start, and the names of everything the
// launcher keeps in its data folder. Nothing here touches the file system.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/minisign.h"
#include "zo_launcher/result.h"

namespace qlm {

using ReleaseKey = platform::MinisignPublicKey;

// The one settings record. Built by load_settings (or directly by tests), never changed
// afterwards; moves whole into the window's worker, never copied.
struct LauncherSettings {
  std::filesystem::path data_dir;
  std::string feed_url;
  std::string channel;
  std::string platform;
  std::vector<ReleaseKey> release_keys;
  std::filesystem::path exe_path;
  std::chrono::milliseconds retry_pause{5000};
  std::unique_ptr<platform::HttpClient> http_client;
};

inline constexpr std::string_view kTitle = "Quellmoor";
inline constexpr std::string_view kChannel = "stable";

// The launcher's own version and the user agent of its requests.
[[nodiscard]] std::string_view launcher_version();
[[nodiscard]] std::string user_agent();

// The HTTP client's configuration: time-outs, https only, no redirects, user agent, the proxy
// from the environment, the pool limits and the built-in roots.
[[nodiscard]] platform::HttpClientConfig default_http_config();

// The data folder: the local application data folder joined with "Quellmoor", or nothing.
[[nodiscard]] std::optional<std::filesystem::path> data_folder();

// One minisign public key from its file form or its bare key line; nothing when invalid.
[[nodiscard]] std::optional<ReleaseKey> parse_release_key(std::string_view text);

// The settings from the environment and the built-in constants, or an error text.
[[nodiscard]] Result<LauncherSettings> load_settings();

// "zo_client.exe" for a platform name starting with "windows", else "zo_client".
[[nodiscard]] std::string client_exe_name(std::string_view platform);

// The launcher's executable file name on this system ("Quellmoor" here).
[[nodiscard]] std::string launcher_exe_name();

// Paths inside the data folder.
[[nodiscard]] std::filesystem::path state_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path game_dir(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path version_dir(const std::filesystem::path& data_dir,
                                                std::string_view version);
// game/{version}~staging and game/{version}~replaced: the temporary folders of one install.
[[nodiscard]] std::filesystem::path staging_dir(const std::filesystem::path& data_dir,
                                                std::string_view version);
[[nodiscard]] std::filesystem::path replaced_dir(const std::filesystem::path& data_dir,
                                                 std::string_view version);
[[nodiscard]] std::filesystem::path downloads_dir(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path installed_launcher_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path client_log_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path game_lock_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path news_cache_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path log_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path start_confirmation_path(const std::filesystem::path& data_dir,
                                                            std::string_view version);

}  // namespace qlm
