// Why an update list, or something taken from one, cannot be used. The text is what callers
// show or log, as it comes.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace qlm {

struct ManifestError {
  enum class Kind {
    Parse,        // the JSON reader refused the document; `detail` is its error text
    NewerSchema,  // the list needs a newer launcher; `schema` is the list's number
    Invalid,      // a rule failed; `detail` is the rule's text
    NoDownload,   // no download for a platform; `detail` is the platform name
  };

  Kind kind = Kind::Invalid;
  std::string detail;
  std::uint32_t schema = 0;

  [[nodiscard]] static ManifestError parse(std::string reader_text) {
    return {Kind::Parse, std::move(reader_text), 0};
  }
  [[nodiscard]] static ManifestError newer_schema(std::uint32_t number) {
    return {Kind::NewerSchema, {}, number};
  }
  [[nodiscard]] static ManifestError invalid(std::string rule_text) {
    return {Kind::Invalid, std::move(rule_text), 0};
  }
  [[nodiscard]] static ManifestError no_download(std::string platform) {
    return {Kind::NoDownload, std::move(platform), 0};
  }

  [[nodiscard]] std::string text() const {
    switch (kind) {
      case Kind::NewerSchema:
        return fmt::format("the update needs a newer launcher (schema {})", schema);
      case Kind::NoDownload:
        return fmt::format("no download for {}", detail);
      case Kind::Parse:
      case Kind::Invalid:
        break;
    }
    return fmt::format("manifest is not valid: {}", detail);
  }

  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

}  // namespace qlm
