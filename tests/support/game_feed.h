// A game feed for install tests and benchmarks: versions published as real archives (made by
// the zip and tar tools) with their file lists, served by the local HTTPS server, and the
// manifests that offer them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/records.h"
#include "zo_launcher/settings.h"

namespace qlm::test {

inline constexpr std::string_view kTestPlatform = "linux-x86_64";

enum class ArchiveFormat { Zip, TarGz };

// Settings for an install into `data_dir` through the test client (which trusts the test CA).
[[nodiscard]] LauncherSettings install_settings(const std::filesystem::path& data_dir);

// The list path -> content of a small game version (its client executable included).
[[nodiscard]] std::map<std::string, std::string> small_game(std::string_view tag);

class GameFeed {
 public:
  GameFeed();
  GameFeed(const GameFeed&) = delete;
  GameFeed& operator=(const GameFeed&) = delete;

  // Publishes `files` (list path -> content) as `version`: the files under
  // "src/{version}", the archive "{version}.zip" or "{version}.tar.gz" and "{version}.files.json".
  // Gives the manifest offering it for kTestPlatform; published_unix grows with every call.
  Manifest publish(std::string_view version, const std::map<std::string, std::string>& files,
                   ArchiveFormat format = ArchiveFormat::Zip);
  // The same for a folder that already holds the version's files (every file below it is
  // listed).
  Manifest publish_folder(std::string_view version, const std::filesystem::path& folder,
                          ArchiveFormat format);
  // The manifest of a published archive and file list, both given relative to the root.
  Manifest manifest_for(std::string_view version, std::string_view archive,
                        std::string_view file_list);

  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
  [[nodiscard]] HttpsServer& server() { return server_; }
  [[nodiscard]] std::string url(std::string_view path) const { return server_.url(path); }

 private:
  TempDir root_;
  HttpsServer server_;
  std::uint64_t published_ = 1'700'000'000;
};

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string file_sha256(const std::filesystem::path& path);

}  // namespace qlm::test
