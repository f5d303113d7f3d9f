/*
 * Builds and appends the launcher's diagnostic log lines. append_log_line stamps the message
 * through log_line, which cleans it with sanitize_log_text. It then moves an oversized file aside
 * and appends the line, swallowing every failure so logging never reaches the caller.
 */
#include "zo_launcher/log.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/fs.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/text.h"

namespace qlm {

namespace fs = std::filesystem;

std::string sanitize_log_text(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t start = pos;
    // On success decode_utf8 has moved pos past one code point, and the bytes from start to pos
    // are copied exactly as written. On failure the loop itself steps one byte further.
    auto cp = decode_utf8(message, pos);
    if (!cp) {
      out += "\xEF\xBF\xBD";  // U+FFFD for one byte that is not UTF-8
      ++pos;
    } else if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) {
      out += ' ';
    } else {
      out.append(message.substr(start, pos - start));
    }
  }
  return out;
}

std::string log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{} {}\n", seconds > 0 ? seconds : 0, sanitize_log_text(message));
}

void append_log_line(const fs::path& data_dir, std::string_view message) noexcept {
  try {
    std::string line = log_line(std::chrono::system_clock::now(), message);
    fs::path path = log_path(data_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    auto size = fs::file_size(path, ec);
    // A missing file sets ec, so rotation is skipped. If the rename fails it is ignored, and the
    // line still goes to the same path.
    if (!ec && size > kLogRotateAbove) {
      fs::path older = path;
      older.replace_extension("log.1");
      (void)platform::rename_replace(path, older);
    }
    (void)platform::append_record(path, line);
  } catch (...) {
    // The log never fails its caller; a line that cannot be built is lost.
  }
}

}  // namespace qlm
