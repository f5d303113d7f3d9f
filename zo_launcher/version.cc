/*
 * Parses semantic versions with a left-to-right reader that reports a precise reason for each
 * rejection, prints them back, and orders them by Semantic Versioning precedence, ignoring build
 * metadata. parse_strict_version narrows parsing to texts without build metadata that print back
 * exactly, and is_newer_version bases the update decision on that strict form.
 */
#include "zo_launcher/version.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qlm {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
  return std::all_of(identifier.begin(), identifier.end(), is_digit);
}

// A character for an error text: printable ASCII in quotes, anything else as its byte value.
std::string describe(char c) {
  auto byte = static_cast<unsigned char>(c);
  // Spaces and control bytes are shown by value so they stay visible in the message: a space gives
  // "byte 0x20".
  if (byte >= 0x21 && byte <= 0x7E) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", byte);
}

// Reads a version from left to right; each step gives nothing or the reason the text is not
// a semantic version.
class VersionReader {
 public:
  explicit VersionReader(std::string_view text) : text_(text) {}

  // Example: "1.2.3-rc.1+b.5" reads 1, 2 and 3, then pre-release ["rc", "1"], then build ["b",
  // "5"]; "1.2" fails with "the patch version is missing".
  Result<Version> read() {
    if (text_.empty()) return fail("empty text");
    Version version;
    auto major = number("major version");
    if (!major) return fail(major.error());
    if (auto ok = dot("major version", "minor version"); !ok) return fail(ok.error());
    auto minor = number("minor version");
    if (!minor) return fail(minor.error());
    if (auto ok = dot("minor version", "patch version"); !ok) return fail(ok.error());
    auto patch = number("patch version");
    if (!patch) return fail(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (at_end()) return version;
    if (peek() == '-') {
      ++pos_;
      auto ids = identifiers("pre-release", true);
      if (!ids) return fail(ids.error());
      version.pre_release = std::move(*ids);
      if (at_end()) return version;
    }
    // After a pre-release, identifiers stops only at the end or at a '+', so this test can only
    // fail when there is no pre-release.
    if (peek() != '+') {
      return fail(fmt::format("unexpected {} after the {}", describe(peek()),
                              version.pre_release.empty() ? "patch version" : "pre-release"));
    }
    ++pos_;
    auto ids = identifiers("build metadata", false);
    if (!ids) return fail(ids.error());
    version.build = std::move(*ids);
    return version;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Only called after at_end() is false.
  char peek() const { return text_[pos_]; }

  Result<std::uint64_t> number(std::string_view part) {
    if (at_end()) return fail(fmt::format("the {} is missing", part));
    if (!is_digit(peek())) return fail(fmt::format("unexpected {} in the {}", describe(peek()), part));
    std::size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    // Digits keep being consumed after an overflow, so a leading-zero error takes precedence and
    // the whole number is skipped.
    while (!at_end() && is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      // True when value * 10 + digit would pass UINT64_MAX: 18446744073709551615 fits, but
      // 18446744073709551616 sets overflow.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    // A lone "0" is allowed; "01" is refused.
    if (pos_ - start > 1 && text_[start] == '0') {
      return fail(fmt::format("the {} has a leading zero", part));
    }
    if (overflow) return fail(fmt::format("the {} is too large", part));
    return value;
  }

  Status dot(std::string_view after, std::string_view next) {
    if (at_end()) return fail(fmt::format("the {} is missing", next));
    if (peek() != '.') return fail(fmt::format("unexpected {} after the {}", describe(peek()), after));
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to the end or, for the pre-release, a "+".
  Result<std::vector<std::string>> identifiers(std::string_view part, bool numeric_rules) {
    std::vector<std::string> list;
    while (true) {
      std::size_t start = pos_;
      while (!at_end() && is_identifier_char(peek())) ++pos_;
      std::string_view id = text_.substr(start, pos_ - start);
      // An empty identifier comes from a leading, doubled or trailing '.' or from nothing after
      // '-' or '+'; any other disallowed character there is reported as unexpected instead.
      if (id.empty()) {
        if (!at_end() && peek() != '.' && peek() != '+') {
          return fail(fmt::format("unexpected {} in the {}", describe(peek()), part));
        }
        return fail(fmt::format("empty identifier in the {}", part));
      }
      // Only the pre-release forbids leading zeros, and only in all-digit identifiers: "01" fails
      // there, while "0a" passes, as does "01" in build metadata.
      if (numeric_rules && id.size() > 1 && id[0] == '0' && is_numeric(id)) {
        return fail(fmt::format("the {} identifier {} has a leading zero", part, id));
      }
      list.emplace_back(id);
      if (at_end() || peek() != '.') break;
      ++pos_;
    }
    // Example: "1.2.3-a$" reads "a", stops at '$' and fails here; build metadata "+b+c" also fails
    // here, at its second '+'.
    if (!at_end() && !(numeric_rules && peek() == '+')) {
      return fail(fmt::format("unexpected {} in the {}", describe(peek()), part));
    }
    return list;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Numeric identifiers have no leading zeros, so the longer one is the larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Example: "9" against "10" is decided by length alone, without comparing digits.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  bool a_numeric = is_numeric(a);
  bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  // Numeric identifiers rank below alphanumeric ones; two alphanumeric identifiers compare by
  // bytes, so "Beta" sorts before "alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string print_without_build(const Version& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) text += fmt::format("-{}", fmt::join(v.pre_release, "."));
  return text;
}

}  // namespace

Result<Version> parse_version(std::string_view text) { return VersionReader(text).read(); }

std::string to_string(const Version& version) {
  std::string text = print_without_build(version);
  if (!version.build.empty()) text += fmt::format("+{}", fmt::join(version.build, "."));
  return text;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release ranks above the same version with one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Example order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0; when one list is a prefix of
  // the other, the shorter ranks lower.
  std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

std::expected<Version, ManifestError> parse_strict_version(std::string_view text) {
  auto version = parse_version(text);
  if (!version) {
    return std::unexpected(ManifestError::invalid(fmt::format("version {}: {}", text, version.error())));
  }
  if (!version->build.empty()) {
    return std::unexpected(ManifestError::invalid(fmt::format("version {} has build metadata", text)));
  }
  // The text must equal its printed form, so each version has only one accepted spelling.
  if (print_without_build(*version) != text) {
    return std::unexpected(ManifestError::invalid(fmt::format("version {} is not canonical", text)));
  }
  return std::move(*version);
}

bool is_newer_version(std::optional<std::string_view> current, std::string_view candidate) {
  auto offered = parse_strict_version(candidate);
  // A candidate that is not strict is never newer, whatever is installed; an absent or non-strict
  // current loses to any strict candidate.
  if (!offered) return false;
  if (!current) return true;
  auto installed = parse_strict_version(*current);
  if (!installed) return true;
  return compare_versions(*offered, *installed) > 0;
}

}  // namespace qlm
