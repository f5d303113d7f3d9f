/*
 * Publishes game versions as real archives inside a temporary folder that a local HTTPS server
 * serves. publish writes the files under src/{version} and hands that folder to publish_folder.
 * publish_folder writes a sorted JSON file list with each file's size and SHA-256, then builds a
 * zip or tar.gz archive. manifest_for hashes the archive and the list from disk and returns a
 * Manifest pointing at the server's URLs for them.
 */
#include "tests/support/game_feed.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "platform/sha256.h"
#include "tests/support/archives.h"

namespace qlm::test {
namespace fs = std::filesystem;

// A zero retry_pause keeps retry tests fast, and the test client trusts only the test CA.
LauncherSettings install_settings(const fs::path& data_dir) {
  LauncherSettings settings;
  settings.data_dir = data_dir;
  settings.feed_url = "https://127.0.0.1";
  settings.channel = "stable";
  settings.platform = std::string(kTestPlatform);
  settings.retry_pause = std::chrono::milliseconds(0);
  settings.http_client = make_test_client();
  return settings;
}

std::map<std::string, std::string> small_game(std::string_view tag) {
  return {
      {"zo_client", fmt::format("#!/bin/sh\necho {}\n", tag)},
      {"data/a.pak", fmt::format("pak a of {}", tag)},
      {"data/b.pak", std::string(100'000, static_cast<char>('a' + tag.size() % 26))},
      {"data/empty.bin", ""},
      {"readme.txt", fmt::format("readme of {}", tag)},
  };
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  platform::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  // The last read hits end of file and stops the loop, but gcount still gives its short count, so
  // the final partial block is hashed too; an empty file hashes no bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return platform::to_hex(hash.finish());
}

// root_ is declared before server_, so the folder exists before the server that serves it is
// built.
GameFeed::GameFeed() : server_(root_.path()) {}

Manifest GameFeed::publish(std::string_view version,
                           const std::map<std::string, std::string>& files, ArchiveFormat format) {
  fs::path folder = root() / "src" / version;
  for (const auto& [path, content] : files) {
    write_file(folder / path, content);
    // Only the platform's client executable gets the owner execute bit.
    if (fs::path(path).filename() == client_exe_name(kTestPlatform)) {
      fs::permissions(folder / path, fs::perms::owner_exec, fs::perm_options::add);
    }
  }
  return publish_folder(version, folder, format);
}

Manifest GameFeed::publish_folder(std::string_view version, const fs::path& folder,
                                  ArchiveFormat format) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) paths.push_back(fs::relative(entry.path(), folder).string());
  }
  // Sorting gives the list a fixed order whatever the directory iteration yields.
  std::sort(paths.begin(), paths.end());
  std::string list = "{\"files\": [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The first entry has no leading comma; every later one starts with ",".
    list += fmt::format("{}\n  {{\"path\": \"{}\", \"size\": {}, \"sha256\": \"{}\"}}",
                        i == 0 ? "" : ",", paths[i], fs::file_size(folder / paths[i]),
                        file_sha256(folder / paths[i]));
  }
  list += "\n]}\n";
  std::string list_name = fmt::format("{}.files.json", version);
  write_file(root() / list_name, list);

  bool zip = format == ArchiveFormat::Zip;
  std::string archive_name = fmt::format("{}.{}", version, zip ? "zip" : "tar.gz");
  fs::path archive = root() / archive_name;
  // Removes any archive left from an earlier publish of the same version before the new one is
  // built.
  fs::remove(archive);
  if (zip) {
    zip_folder(folder, archive);
  } else {
    tar_gz_folder(folder, archive);
  }
  return manifest_for(version, archive_name, list_name);
}

// Size and hashes are read from the files on disk, so the archive and list must already be written
// under root().
Manifest GameFeed::manifest_for(std::string_view version, std::string_view archive,
                                std::string_view file_list) {
  Asset asset;
  asset.url = url(fmt::format("/{}", archive));
  asset.size = fs::file_size(root() / archive);
  asset.sha256 = file_sha256(root() / archive);
  asset.files_url = url(fmt::format("/{}", file_list));
  asset.files_sha256 = file_sha256(root() / file_list);
  Manifest manifest;
  manifest.schema = 1;
  manifest.kind = "game";
  manifest.channel = "stable";
  manifest.version = std::string(version);
  // Pre-incremented, so the first manifest gets 1'700'000'001 and every later one is larger.
  manifest.published_unix = ++published_;
  manifest.platforms.emplace(std::string(kTestPlatform), std::move(asset));
  return manifest;
}

}  // namespace qlm::test
