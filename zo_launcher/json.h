// The JSON reader and writer behind every record of the launcher.
//
// Reading: a pull reader over one document held in memory (strict RFC 8259: no comments, no
// trailing commas, no leading zeros, valid UTF-8 in every string, white space only space, tab,
// line feed and carriage return). Each record type is read by one generic routine from its
// declaration, an ordered list of `JsonField`s (see records.cc); nothing reads a record by hand.
// Integers keep their full unsigned 64-bit range, a repeated declared field is refused before
// its value is read, and every error text ends with " at line L column C" (columns count bytes
// from 1; at the end of the input the column is the number of bytes on the last line).
//
// Writing: the launcher's one pretty form (two blanks per level, members in declared order,
// absent values as null, line feeds only, nothing after the final bracket).
//
// Everything here is a pure function of its input: no I/O, no shared state.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_launcher/result.h"

namespace qlm {

// Reads tokens from one JSON document. Positioned between values; `peek` skips white space.
class JsonReader {
 public:
  explicit JsonReader(std::string_view bytes) : bytes_(bytes) {}

  // Skips white space and gives the next byte (0-255), or -1 at the end of the input.
  [[nodiscard]] int peek();
  // Steps over the byte that `peek` gave.
  void advance() { ++pos_; }
  [[nodiscard]] std::size_t offset() const { return pos_; }
  // Where the container closed by the last `next_member`/`next_element` that gave false ended.
  [[nodiscard]] std::size_t last_close() const { return last_close_; }

  // The error text `what` followed by the line and column of the byte at `offset` (the end of
  // the input when `offset` is past it).
  [[nodiscard]] std::unexpected<std::string> error_at(std::size_t offset,
                                                      std::string_view what) const;
  // The same at the current position.
  [[nodiscard]] std::unexpected<std::string> error_here(std::string_view what) const {
    return error_at(pos_, what);
  }

  // Reads the string at the current position (which must hold '"') into `out`, unescaped.
  [[nodiscard]] Status read_string(std::string& out);
  // Reads the key of an object member (at '"') and the colon after it.
  [[nodiscard]] Status read_key(std::string& key);
  // Reads the colon between a key and its value.
  [[nodiscard]] Status read_colon();
  // Reads the literal null (the current byte is 'n').
  [[nodiscard]] Status read_null();
  // Reads an unsigned integer of at most `max`; `expected` ("u64", "u32") names the type.
  [[nodiscard]] Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
  // Reads and drops one well-formed value of any kind and depth.
  [[nodiscard]] Status skip_value();
  // Refuses the value at the current position as being of the wrong type: "invalid type: {what
  // was found}, expected {expected}". A malformed value gives its syntax error instead.
  [[nodiscard]] std::unexpected<std::string> invalid_type(std::string_view expected);

  // Steps through an object whose "{" was consumed: true when a member follows (the reader is
  // then at its key), false when the closing brace was consumed. `first` for the first call.
  [[nodiscard]] Result<bool> next_member(bool first);
  // Steps through a list whose "[" was consumed: true when an element follows, false when the
  // closing bracket was consumed.
  [[nodiscard]] Result<bool> next_element(bool first);
  // After the last declared element of a record's array form: the closing bracket, or the
  // trailing-characters (trailing-comma) error.
  [[nodiscard]] Status end_fixed_array();
  // After the document's value: only white space may follow.
  [[nodiscard]] Status end_document();

 private:
  struct Number {
    std::string_view text;
    bool negative = false;
    bool integral = true;
  };

  [[nodiscard]] Status scan_string(std::string* out);
  [[nodiscard]] Status scan_escape(std::string* out);
  [[nodiscard]] Result<Number> scan_number();
  [[nodiscard]] Status scan_literal(std::string_view word);
  [[nodiscard]] std::unexpected<std::string> end_error(std::string_view what) const {
    return error_at(bytes_.size(), what);
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::size_t last_close_ = 0;
};

// Appends `text` as a JSON string in double quotes: \" \\ \b \t \n \f \r escaped, every other
// byte below 0x20 as \u00xx (lowercase hex), everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

// ---- Record declarations -------------------------------------------------------------------

// What a record's field takes when its key is missing in the object form.
enum class JsonMissingKey { kRefused, kDefault };
// Whether a field may be left off at the end of the record's array form.
enum class JsonElement { kRequired, kMayBeLeftOff };

template <class R>
struct JsonField {
  std::string_view name;
  JsonMissingKey missing_key;
  JsonElement element;
  Status (*read)(JsonReader&, R&);
  void (*write)(std::string&, const R&, int level);
};

// Each record specialises this with `name` (such as "Manifest") and `fields`, an array of
// JsonField in declared order made with `json_field`.
template <class R>
struct JsonRecord;

template <class R>
concept JsonRecordType = requires {
  { JsonRecord<R>::name } -> std::convertible_to<std::string_view>;
  JsonRecord<R>::fields;
};

// ---- Reading values by type ----------------------------------------------------------------

inline Status read_value(JsonReader& in, std::string& out) {
  if (in.peek() != '"') return in.invalid_type("a string");
  return in.read_string(out);
}

inline Status read_value(JsonReader& in, std::uint64_t& out) {
  auto value = in.read_unsigned("u64", UINT64_MAX);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

inline Status read_value(JsonReader& in, std::uint32_t& out) {
  auto value = in.read_unsigned("u32", UINT32_MAX);
  if (!value) return std::unexpected(std::move(value.error()));
  out = static_cast<std::uint32_t>(*value);
  return {};
}

template <class T>
Status read_value(JsonReader& in, std::optional<T>& out);
template <class T>
Status read_value(JsonReader& in, std::vector<T>& out);
template <class T>
Status read_value(JsonReader& in, std::map<std::string, T>& out);
template <JsonRecordType R>
Status read_value(JsonReader& in, R& out);

template <class T>
Status read_value(JsonReader& in, std::optional<T>& out) {
  if (in.peek() == 'n') {
    out.reset();
    return in.read_null();
  }
  T value{};
  if (auto read = read_value(in, value); !read) return read;
  out = std::move(value);
  return {};
}

template <class T>
Status read_value(JsonReader& in, std::vector<T>& out) {
  if (in.peek() != '[') return in.invalid_type("a sequence");
  in.advance();
  out.clear();
  for (bool first = true;; first = false) {
    auto more = in.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    T value{};
    if (auto read = read_value(in, value); !read) return read;
    out.push_back(std::move(value));
  }
}

// A key given twice keeps the later value.
template <class T>
Status read_value(JsonReader& in, std::map<std::string, T>& out) {
  if (in.peek() != '{') return in.invalid_type("a map");
  in.advance();
  out.clear();
  std::string key;
  for (bool first = true;; first = false) {
    auto more = in.next_member(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto read = in.read_key(key); !read) return read;
    T value{};
    if (auto read = read_value(in, value); !read) return read;
    out.insert_or_assign(std::move(key), std::move(value));
  }
}

// ---- Reading records by their declaration --------------------------------------------------

template <JsonRecordType R>
std::string json_expectation() {
  return fmt::format("struct {}", JsonRecord<R>::name);
}

template <JsonRecordType R>
std::string json_length_text() {
  std::size_t count = JsonRecord<R>::fields.size();
  return fmt::format("struct {} with {} element{}", JsonRecord<R>::name, count,
                     count == 1 ? "" : "s");
}

// Object form: members in any order, unknown keys skipped, a repeated field refused at its key,
// then the first missing required field in declared order.
template <JsonRecordType R>
Status read_record_object(JsonReader& in, R& out) {
  const auto& fields = JsonRecord<R>::fields;
  static_assert(JsonRecord<R>::fields.size() <= 32);
  std::uint32_t given = 0;
  std::string key;
  for (bool first = true;; first = false) {
    auto more = in.next_member(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::size_t key_at = in.offset();
    if (auto read = in.read_string(key); !read) return read;
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != key) ++index;
    if (index < fields.size() && (given & (1u << index)) != 0) {
      return in.error_at(key_at, fmt::format("duplicate field `{}`", fields[index].name));
    }
    if (auto colon = in.read_colon(); !colon) return colon;
    if (index == fields.size()) {
      if (auto skipped = in.skip_value(); !skipped) return skipped;
      continue;
    }
    if (auto read = fields[index].read(in, out); !read) return read;
    given |= 1u << index;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].missing_key == JsonMissingKey::kRefused && (given & (1u << i)) == 0) {
      return in.error_at(in.last_close(), fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return {};
}

// Array form: the fields' values in declared order; fields after the end of a short array keep
// their missing value unless one of them is required.
template <JsonRecordType R>
Status read_record_array(JsonReader& in, R& out) {
  const auto& fields = JsonRecord<R>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = in.next_element(i == 0);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].element == JsonElement::kRequired) {
          return in.error_at(in.last_close(), fmt::format("invalid length {}, expected {}", j,
                                                          json_length_text<R>()));
        }
      }
      return {};
    }
    if (auto read = fields[i].read(in, out); !read) return read;
  }
  return in.end_fixed_array();
}

template <JsonRecordType R>
Status read_value(JsonReader& in, R& out) {
  int c = in.peek();
  if (c == '{') {
    in.advance();
    return read_record_object(in, out);
  }
  if (c == '[') {
    in.advance();
    return read_record_array(in, out);
  }
  return in.invalid_type(json_expectation<R>());
}

// Reads `bytes` as one whole document holding an R.
template <JsonRecordType R>
Result<R> read_json_record(std::string_view bytes) {
  JsonReader in(bytes);
  R record{};
  if (auto read = read_value(in, record); !read) return std::unexpected(std::move(read.error()));
  if (auto end = in.end_document(); !end) return std::unexpected(std::move(end.error()));
  return record;
}

// ---- Pretty writing ------------------------------------------------------------------------

inline void append_indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

inline void write_value(std::string& out, const std::string& text, int) {
  append_json_string(out, text);
}

inline void write_value(std::string& out, std::uint64_t number, int) {
  fmt::format_to(std::back_inserter(out), "{}", number);
}

inline void write_value(std::string& out, std::uint32_t number, int) {
  fmt::format_to(std::back_inserter(out), "{}", number);
}

template <class T>
void write_value(std::string& out, const std::optional<T>& value, int level);
template <class T>
void write_value(std::string& out, const std::vector<T>& list, int level);
template <class T>
void write_value(std::string& out, const std::map<std::string, T>& map, int level);
template <JsonRecordType R>
void write_value(std::string& out, const R& record, int level);

template <class T>
void write_value(std::string& out, const std::optional<T>& value, int level) {
  if (value) {
    write_value(out, *value, level);
  } else {
    out += "null";
  }
}

template <class T>
void write_value(std::string& out, const std::vector<T>& list, int level) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    append_indent(out, level + 1);
    write_value(out, list[i], level + 1);
  }
  out += '\n';
  append_indent(out, level);
  out += ']';
}

template <class T>
void write_value(std::string& out, const std::map<std::string, T>& map, int level) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    out += first ? "\n" : ",\n";
    first = false;
    append_indent(out, level + 1);
    append_json_string(out, key);
    out += ": ";
    write_value(out, value, level + 1);
  }
  out += '\n';
  append_indent(out, level);
  out += '}';
}

template <JsonRecordType R>
void write_value(std::string& out, const R& record, int level) {
  const auto& fields = JsonRecord<R>::fields;
  if (fields.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    append_indent(out, level + 1);
    append_json_string(out, fields[i].name);
    out += ": ";
    fields[i].write(out, record, level + 1);
  }
  out += '\n';
  append_indent(out, level);
  out += '}';
}

// ---- Declaring fields ----------------------------------------------------------------------

template <class M>
struct JsonMemberTraits;
template <class R, class V>
struct JsonMemberTraits<V R::*> {
  using Record = R;
  using Value = V;
};

template <auto Member>
Status read_json_member(JsonReader& in, typename JsonMemberTraits<decltype(Member)>::Record& r) {
  return read_value(in, r.*Member);
}

template <auto Member>
void write_json_member(std::string& out,
                       const typename JsonMemberTraits<decltype(Member)>::Record& r, int level) {
  write_value(out, r.*Member, level);
}

// One declared field: the member, its JSON key and its two rules for missing values.
template <auto Member>
constexpr JsonField<typename JsonMemberTraits<decltype(Member)>::Record> json_field(
    std::string_view name, JsonMissingKey missing_key, JsonElement element) {
  return {name, missing_key, element, &read_json_member<Member>, &write_json_member<Member>};
}

}  // namespace qlm
