// Constants fixed when the executable is built (see cmake/BuildInfo.cmake). Each launcher build
// links its own generated definition, so tests can build launchers with test values.
#pragma once

#include <span>
#include <string_view>

namespace qlm::build {
extern const std::string_view kLauncherVersion;    // the launcher's own version, "0.1.0"
extern const std::string_view kBuildId;            // 40 lower-case hexadecimal digits
extern const std::string_view kFeedUrl;            // https, scheme and host, optional port
extern const std::string_view kPlatform;           // "linux-x86_64"
extern const std::string_view kWebsiteHost;        // the game's website host
extern const std::string_view kDefaultServerHost;  // game server host used with port 4000
extern const std::span<const std::string_view> kReleaseKeyTexts;  // minisign public keys
extern const std::string_view kCaBundlePem;        // trusted roots for the feed, PEM
extern const bool kTestSeams;                      // stop points on (test builds only)
}  // namespace qlm::build
