/*
 * UTF-8 helpers built around decode_utf8, which reads one scalar value and rejects overlong forms,
 * surrogates, values above U+10FFFF and cut-off sequences. is_valid_utf8 and
 * trim_unicode_white_space walk text through it. utf8_lossy repairs bytes into text, and
 * read_text_file uses the validity check to refuse files that are not UTF-8.
 */
#include "zo_launcher/text.h"

#include "platform/fs.h"

namespace qlm {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

bool is_unicode_white_space(char32_t cp) {
  // Tests code points, not bytes, so callers decode first; U+0085 and U+00A0 count here although
  // each takes two bytes in UTF-8.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t length;
  char32_t cp;
  char32_t min;
  // min is the smallest value each length may encode: C0 and C1 fall to the else branch, and E0 80
  // 80 decodes to 0 and then fails the 0x800 minimum.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails without reading past it; pos stays unchanged
  // on every failure.
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += length;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto cp = decode_utf8(text, next);
    if (!cp || !is_unicode_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    auto cp = decode_utf8(text, next);
    // next != end catches a lead byte whose sequence is shorter than the bytes stepped back over,
    // so a stray continuation byte stops the trimming.
    if (!cp || next != end || !is_unicode_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char b0 = at(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // The length and the range of the second byte of a well-formed sequence starting with b0.
    std::size_t length = 0;
    // low and high narrow the second byte so that overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4) fail there, matching decode_utf8's range check.
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF each become one replacement.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest prefix of a well-formed sequence becomes one replacement character.
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      unsigned char b = at(i + good);
      unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Example: E2 82 41 gives good = 2, so one U+FFFD replaces E2 82 and 41 is then copied as
    // ASCII.
    i += good;
  }
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = platform::read_file_if_exists(path);
  // A failed read, a missing file and content that is not valid UTF-8 all give nothing, so the
  // caller cannot tell them apart.
  if (!content || !*content || !is_valid_utf8(**content)) return std::nullopt;
  return std::move(**content);
}

}  // namespace qlm
