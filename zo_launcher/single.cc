/*
 * Keeps one launcher window per data folder. The owner records its process id in a pid file and
 * deletes that file only while it still holds its own id. A later start reads that id and checks
 * that the process is alive and runs a launcher image. It then writes a focus file naming that
 * process and polls until the file disappears or the wait runs out. On a time-out it removes the
 * request and logs it.
 */
#include "zo_launcher/single.h"

#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "zo_launcher/entry.h"
#include "zo_launcher/log.h"
#include "zo_launcher/settings.h"
#include "zo_launcher/text.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPidFile = "launcher.pid";
constexpr std::string_view kFocusFile = "launcher.focus";
constexpr std::chrono::milliseconds kAnswerPoll{100};

bool write_text(const fs::path& path, std::string_view text) {
  // The file is written whole with mode 0644; any failure collapses to false.
  return platform::write_whole_file(path, text, 0644, false).has_value();
}

std::string own_pid_text() { return fmt::format("{}", platform::current_process_id()); }

// Only ASCII A to Z are folded; every other byte, including UTF-8 sequences, must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The part of a path after its last "\" or "/".
std::string_view file_name_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Whether a running process's image is a launcher: the installed name, or this launcher's own.
bool is_launcher_image(platform::ProcessId pid) {
  Result<fs::path> image = platform::process_image_path(pid);
  if (!image) return false;
  const std::string image_text = image->string();
  const std::string_view name = file_name_of(image_text);
  // The installed launcher name is checked first; this process's own file name is the fallback for
  // a launcher started under another name.
  if (equal_ignoring_ascii_case(name, launcher_exe_name())) return true;
  Result<fs::path> own = platform::current_exe_path();
  if (!own) return false;
  const std::string own_text = own->string();
  return equal_ignoring_ascii_case(name, file_name_of(own_text));
}

}  // namespace

void write_pid_file(const fs::path& data_dir) {
  std::error_code ec;
  // Errors land in ec and are ignored; if the folder cannot be made, the write below just fails
  // quietly.
  fs::create_directories(data_dir, ec);
  (void)write_text(data_dir / kPidFile, own_pid_text());
  // Removing the focus file after claiming the pid file drops a request meant for an earlier
  // owner.
  fs::remove(data_dir / kFocusFile, ec);
}

void remove_own_pid_file(const fs::path& data_dir) {
  const std::optional<std::string> text = read_text_file(data_dir / kPidFile);
  if (!text) return;
  // The file is trimmed before the comparison, so a trailing newline still counts as a match.
  if (trim_unicode_white_space(*text) != own_pid_text()) return;  // another launcher took over
  std::error_code ec;
  fs::remove(data_dir / kPidFile, ec);
}

bool ask_running_instance(const fs::path& data_dir, std::chrono::milliseconds wait) {
  const std::optional<std::string> text = read_text_file(data_dir / kPidFile);
  if (!text) return false;
  const std::optional<std::uint32_t> pid = parse_process_id(trim_unicode_white_space(*text));
  // An id equal to this process's own means this process wrote the file; asking itself could only
  // time out.
  if (!pid || *pid == platform::current_process_id()) return false;
  if (!platform::process_is_running(*pid)) return false;
  // The image check keeps a reused process id, now held by an unrelated program, from being
  // mistaken for a launcher.
  if (!is_launcher_image(*pid)) return false;

  const fs::path focus = data_dir / kFocusFile;
  if (!write_text(focus, fmt::format("{}", *pid))) return false;
  const auto written = std::chrono::steady_clock::now();
  // Polls every 100 ms, so a 3 s wait makes about 30 checks.
  while (std::chrono::steady_clock::now() - written < wait) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(focus, ec);
    // A failed status lookup is also taken as an answer.
    if (ec || status.type() == fs::file_type::not_found) return true;  // the running launcher took it
    std::this_thread::sleep_for(kAnswerPoll);
  }
  std::error_code ec;
  // The unanswered request is removed so the old launcher does not act on it later.
  fs::remove(focus, ec);
  append_log_line(data_dir, fmt::format("launcher.pid {} did not answer within {}s: starting a new window", *pid,
                                        std::chrono::duration<double>(wait).count()));
  return false;
}

}  // namespace qlm
