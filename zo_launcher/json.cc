/*
 * Implements the JsonReader scanning and the string writer. Private scanners (strings, escapes,
 * numbers, literals) move `pos_` over one token without skipping white space, while `peek` skips
 * it and the public reads build on both. Every error goes through `error_at`, which turns a byte
 * offset into line and column; `end_error` points at the end of the input. The object and list
 * steppers record `last_close_` so that record readers can place missing-field and length errors
 * at the closing bracket.
 */
#include "zo_launcher/json.h"

#include <algorithm>

#include "zo_launcher/text.h"

namespace qlm {
namespace {

// Longest piece of an offending string or number copied into an error text.
constexpr std::size_t kShownBytes = 64;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is not a hex digit, which `read_hex4` refuses.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// At most kShownBytes of a valid UTF-8 text, cut at a character boundary, for error texts.
std::string shown(std::string_view text) {
  // Texts of up to 64 bytes are kept whole, with no "..." added.
  if (text.size() <= kShownBytes) return std::string(text);
  std::size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// The magnitude of an integer text (optional "-", then digits), or nothing beyond 64 bits.
std::optional<std::uint64_t> magnitude(std::string_view text) {
  // Callers pass only text that `scan_number` found integral, so only digits remain after the
  // optional sign.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char digit : text) {
    auto d = static_cast<std::uint64_t>(digit - '0');
    // This refuses a step whose `value*10+d` would pass UINT64_MAX. For "18446744073709551616",
    // the last step has value 1844674407370955161, d 6 and bound 1844674407370955160, so it is
    // refused; with d 5 it passes.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// True when the integer text (optional "-", then digits) is minus zero.
bool is_minus_zero(std::string_view text) {
  // Covers "-0" and longer runs of zeros; a plain "-" is not minus zero.
  return text.size() >= 2 && text[0] == '-' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c == '0'; });
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

int JsonReader::peek() {
  while (pos_ < bytes_.size() && is_space(static_cast<unsigned char>(bytes_[pos_]))) ++pos_;
  return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_]) : -1;
}

std::unexpected<std::string> JsonReader::error_at(std::size_t offset, std::string_view what) const {
  // Line and column of the byte at `offset`; past the end, of the end of the input (the column
  // is then the number of bytes on the last line).
  bool at_end = offset >= bytes_.size();
  std::size_t stop = at_end ? bytes_.size() : offset;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop; ++i) {
    if (bytes_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Example: for input "ab\ncd" and offset 4 ('d'), line is 2 and line_start 3, so the column is
  // 2. At offset 5 (the end), the column is 5-3 = 2.
  std::size_t column = stop - line_start + (at_end ? 0 : 1);
  return fail(fmt::format("{} at line {} column {}", what, line, column));
}

Status JsonReader::read_string(std::string& out) {
  // Clearing first lets callers reuse one key buffer across members.
  out.clear();
  return scan_string(&out);
}

Status JsonReader::read_colon() {
  int c = peek();
  if (c == ':') {
    advance();
    return {};
  }
  // Distinguishes truncated input from a wrong byte, so each case gets its own message.
  if (c < 0) return end_error("EOF while parsing an object");
  return error_here("expected `:`");
}

Status JsonReader::read_key(std::string& key) {
  if (auto read = read_string(key); !read) return read;
  return read_colon();
}

Status JsonReader::read_null() {
  (void)peek();
  return scan_literal("null");
}

// Compares from `pos_` exactly: "nul" at the end gives the EOF error, and "nulx" gives "expected
// value" at the x.
Status JsonReader::scan_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= bytes_.size()) return end_error("EOF while parsing a value");
    if (bytes_[pos_] != expected) return error_here("expected value");
    ++pos_;
  }
  return {};
}

// At '"'. Appends the unescaped content to `out` when given; every string is checked in full
// (escapes, control characters, UTF-8) whether or not it is kept.
Status JsonReader::scan_string(std::string* out) {
  // Steps over the opening quote; the caller has checked that it is there.
  ++pos_;
  for (;;) {
    // Copies runs of plain ASCII in one append. Quotes, backslashes, control bytes and non-ASCII
    // bytes stop the run for their own handling.
    std::size_t run = pos_;
    while (run < bytes_.size()) {
      auto c = static_cast<unsigned char>(bytes_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out != nullptr) out->append(bytes_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= bytes_.size()) return end_error("EOF while parsing a string");
    auto c = static_cast<unsigned char>(bytes_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      if (auto escape = scan_escape(out); !escape) return escape;
      continue;
    }
    if (c < 0x20) {
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    std::size_t next = pos_;
    // `next` ends past one character only when the bytes form valid UTF-8, and that character is
    // copied unchanged.
    if (!decode_utf8(bytes_, next)) return error_here("invalid UTF-8 in a string");
    if (out != nullptr) out->append(bytes_.substr(pos_, next - pos_));
    pos_ = next;
  }
}

// At '\\'.
Status JsonReader::scan_escape(std::string* out) {
  // Surrogate errors point at this backslash rather than past the hex digits.
  std::size_t escape_at = pos_;
  ++pos_;
  if (pos_ >= bytes_.size()) return end_error("EOF while parsing a string");
  char c = bytes_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    // The error points at the byte after the backslash.
    default: return error_at(pos_ - 1, "invalid escape");
  }
  if (c != 'u') {
    if (out != nullptr) *out += plain;
    return {};
  }
  // A bad digit leaves `pos_` on that digit, so the error points at it.
  auto read_hex4 = [&]() -> Result<char32_t> {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= bytes_.size()) return end_error("EOF while parsing a string");
      int digit = hex_value(static_cast<unsigned char>(bytes_[pos_]));
      if (digit < 0) return error_here("invalid escape");
      value = value * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return value;
  };
  auto unit = read_hex4();
  if (!unit) return std::unexpected(std::move(unit.error()));
  char32_t cp = *unit;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at(escape_at, "lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (bytes_.substr(pos_, 2) != "\\u") {
      return error_at(escape_at, "lone leading surrogate in hex escape");
    }
    std::size_t low_at = pos_;
    pos_ += 2;
    auto low = read_hex4();
    if (!low) return std::unexpected(std::move(low.error()));
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return error_at(low_at, "lone leading surrogate in hex escape");
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  if (out != nullptr) append_utf8(*out, cp);
  return {};
}

// At '-' or a digit. Checks the whole number against the JSON grammar.
Result<JsonReader::Number> JsonReader::scan_number() {
  // Only checks and classifies the number; `text` is a view into the input, and callers convert
  // it.
  std::size_t start = pos_;
  Number number;
  auto at = [&](std::size_t i) -> int {
    return i < bytes_.size() ? static_cast<unsigned char>(bytes_[i]) : -1;
  };
  auto invalid = [&]() -> std::unexpected<std::string> {
    if (pos_ >= bytes_.size()) return end_error("EOF while parsing a value");
    return error_here("invalid number");
  };
  if (at(pos_) == '-') {
    number.negative = true;
    ++pos_;
  }
  if (at(pos_) == '0') {
    ++pos_;
    // A leading zero followed by a digit, such as "01", is refused at the second digit.
    if (is_digit(at(pos_))) return invalid();
  } else if (is_digit(at(pos_))) {
    while (is_digit(at(pos_))) ++pos_;
  } else {
    return invalid();
  }
  if (at(pos_) == '.') {
    number.integral = false;
    ++pos_;
    // "1." and "1e" (below) are refused, and so is a lone "-" above. At the end of the input each
    // of these gives the EOF error.
    if (!is_digit(at(pos_))) return invalid();
    while (is_digit(at(pos_))) ++pos_;
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    number.integral = false;
    ++pos_;
    if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
    if (!is_digit(at(pos_))) return invalid();
    while (is_digit(at(pos_))) ++pos_;
  }
  number.text = bytes_.substr(start, pos_ - start);
  return number;
}

Result<std::uint64_t> JsonReader::read_unsigned(std::string_view expected, std::uint64_t max) {
  int c = peek();
  // Any other value is read in full so that the error can say what was found.
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  std::size_t start = pos_;
  auto number = scan_number();
  if (!number) return std::unexpected(std::move(number.error()));
  std::string text = shown(number->text);
  // A fraction, an exponent, minus zero or a value beyond 64 bits is a floating-point number.
  auto floating = [&]() {
    return error_at(start, fmt::format("invalid type: floating point `{}`, expected {}", text,
                                       expected));
  };
  // "1.0", "1e2" and "-0" are reported as floating point, even when their value is whole.
  if (!number->integral || is_minus_zero(number->text)) return floating();
  // A negative integer has the right type but an invalid value.
  if (number->negative) {
    return error_at(start,
                    fmt::format("invalid value: integer `{}`, expected {}", text, expected));
  }
  std::optional<std::uint64_t> value = magnitude(number->text);
  // An integer too large for 64 bits is described as floating point, matching `invalid_type`.
  if (!value) return floating();
  // Example: 4294967296 read as "u32" fails here with "invalid value".
  if (*value > max) {
    return error_at(start,
                    fmt::format("invalid value: integer `{}`, expected {}", text, expected));
  }
  return *value;
}

std::unexpected<std::string> JsonReader::invalid_type(std::string_view expected) {
  int c = peek();
  // Each branch consumes the value to describe it; `start` keeps the error at the value's first
  // byte.
  std::size_t start = pos_;
  std::string found;
  if (c < 0) return end_error("EOF while parsing a value");
  if (c == '{') {
    found = "map";
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '"') {
    std::string content;
    if (auto read = read_string(content); !read) return std::unexpected(std::move(read.error()));
    found = "string ";
    append_json_string(found, shown(content));
  } else if (c == '-' || is_digit(c)) {
    auto number = scan_number();
    if (!number) return std::unexpected(std::move(number.error()));
    // Uses the same integer-versus-floating rule as `read_unsigned`.
    bool integer = number->integral && !is_minus_zero(number->text) && magnitude(number->text).has_value();
    found = fmt::format("{} `{}`", integer ? "integer" : "floating point", shown(number->text));
  } else if (c == 't' || c == 'f') {
    std::string_view word = c == 't' ? "true" : "false";
    if (auto read = scan_literal(word); !read) return std::unexpected(std::move(read.error()));
    found = fmt::format("boolean `{}`", word);
  } else if (c == 'n') {
    if (auto read = scan_literal("null"); !read) return std::unexpected(std::move(read.error()));
    found = "null";
  } else {
    return error_here("expected value");
  }
  return error_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<bool> JsonReader::next_member(bool first) {
  int c = peek();
  if (!first) {
    if (c == ',') {
      advance();
      c = peek();
      // Refuses `{"a":1,}` at the brace. After a comma, control falls through to the EOF and key
      // checks below.
      if (c == '}') return error_here("trailing comma");
    } else if (c == '}') {
      // Records the brace's offset before stepping over it, for missing-field errors.
      last_close_ = pos_;
      advance();
      return false;
    } else if (c < 0) {
      return end_error("EOF while parsing an object");
    } else {
      return error_here("expected `,` or `}`");
    }
  } else if (c == '}') {
    last_close_ = pos_;
    advance();
    return false;
  }
  if (c < 0) return end_error("EOF while parsing an object");
  // Also catches a first member that does not start with a quote.
  if (c != '"') return error_here("key must be a string");
  return true;
}

Result<bool> JsonReader::next_element(bool first) {
  int c = peek();
  if (!first) {
    if (c == ',') {
      advance();
      c = peek();
      if (c == ']') return error_here("trailing comma");
      // After a comma an element must follow, so the end of the input is an error.
      if (c < 0) return end_error("EOF while parsing a list");
      return true;
    }
    if (c < 0) return end_error("EOF while parsing a list");
    if (c != ']') return error_here("expected `,` or `]`");
  }
  if (c == ']') {
    last_close_ = pos_;
    advance();
    return false;
  }
  if (c < 0) return end_error("EOF while parsing a list");
  return true;
}

// Any element beyond the declared fields is refused as trailing characters at that element; ",]"
// gets the trailing-comma error instead.
Status JsonReader::end_fixed_array() {
  int c = peek();
  if (c == ']') {
    last_close_ = pos_;
    advance();
    return {};
  }
  if (c == ',') {
    advance();
    c = peek();
    if (c == ']') return error_here("trailing comma");
    if (c < 0) return end_error("EOF while parsing a list");
    return error_here("trailing characters");
  }
  if (c < 0) return end_error("EOF while parsing a list");
  return error_here("expected `,` or `]`");
}

Status JsonReader::end_document() {
  if (peek() >= 0) return error_here("trailing characters");
  return {};
}

// Iterative, so that the depth of a skipped value is bounded by memory, not by the stack.
Status JsonReader::skip_value() {
  // The stack replaces recursion: it holds one entry per open container, and an empty container
  // never enters it.
  std::vector<char> open;  // '{' or '[' for each container entered
  for (;;) {
    int c = peek();
    bool entered = false;
    if (c == '{' || c == '[') {
      advance();
      // An empty container closes here, leaves `entered` false and counts as a completed value.
      auto more = c == '{' ? next_member(true) : next_element(true);
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) {
        open.push_back(static_cast<char>(c));
        if (c == '{') {
          // For a non-empty object the first key and its colon are consumed, so the next pass
          // reads the member's value.
          if (auto key = scan_string(nullptr); !key) return key;
          if (auto colon = read_colon(); !colon) return colon;
        }
        entered = true;
      }
    } else if (c == '"') {
      if (auto read = scan_string(nullptr); !read) return read;
    } else if (c == '-' || is_digit(c)) {
      if (auto read = scan_number(); !read) return std::unexpected(std::move(read.error()));
    } else if (c == 't') {
      if (auto read = scan_literal("true"); !read) return read;
    } else if (c == 'f') {
      if (auto read = scan_literal("false"); !read) return read;
    } else if (c == 'n') {
      if (auto read = scan_literal("null"); !read) return read;
    } else if (c < 0) {
      return end_error("EOF while parsing a value");
    } else {
      return error_here("expected value");
    }
    if (entered) continue;
    // One value is complete: close every container that ends here.
    for (;;) {
      // An empty stack means the outermost value is complete.
      if (open.empty()) return {};
      bool object = open.back() == '{';
      auto more = object ? next_member(false) : next_element(false);
      if (!more) return std::unexpected(std::move(more.error()));
      // A closed container is itself a completed value, so the loop goes on to its parent's
      // separator.
      if (!*more) {
        open.pop_back();
        continue;
      }
      if (object) {
        if (auto key = scan_string(nullptr); !key) return key;
        if (auto colon = read_colon(); !colon) return colon;
      }
      // A comma led to another member or element, so control returns to the outer loop to read its
      // value.
      break;
    }
  }
}

}  // namespace qlm
