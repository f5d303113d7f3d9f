// Semantic versions (Semantic Versioning 2.0.0): parsing, printing and precedence, and the
// strict form that every version text of the launcher must have: no build metadata, written
// exactly the way it prints.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/manifest_error.h"
#include "zo_launcher/result.h"

namespace qlm {

// One parsed semantic version. Identifiers keep their text; numeric pre-release identifiers
// are compared as numbers of any length.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Identity of every part, build metadata included; precedence is compare_versions.
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses the text by the Semantic Versioning 2.0.0 grammar (no leading zeros in numbers or in
// numeric pre-release identifiers, no empty identifiers, nothing around it), or gives why not.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// "major.minor.patch", then "-" and the pre-release identifiers joined by ".", then "+" and
// the build metadata joined by ".", each part only when present.
[[nodiscard]] std::string to_string(const Version& version);

// Precedence of Semantic Versioning 2.0.0; build metadata is ignored.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

// The version when `text` is a strict version, else a ManifestError Invalid with the rule's text.
[[nodiscard]] std::expected<Version, ManifestError> parse_strict_version(std::string_view text);

// Whether `candidate` is a strict version that ranks above `current` (always so when `current`
// is absent or not a strict version).
[[nodiscard]] bool is_newer_version(std::optional<std::string_view> current,
                                    std::string_view candidate);

}  // namespace qlm
