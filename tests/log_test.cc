#include "zo_launcher/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "zo_launcher/settings.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message after "{seconds} " of a line, checking the seconds are plain decimal digits.
std::string message_of(const std::string& line) {
  auto blank = line.find(' ');
  EXPECT_NE(blank, std::string::npos) << line;
  EXPECT_GT(blank, 0u) << line;
  for (std::size_t i = 0; i < blank; ++i) EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
  return line.substr(blank + 1);
}

TEST(SanitizeLogText, ReplacesControlCharactersWithBlanks) {
  struct Case {
    std::string_view message;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"line\nbreak\r\nand\ttab", "line break  and tab"},
      {std::string_view("nul\0here", 8), "nul here"},
      {"\x01\x1f\x20\x7e", "  \x20\x7e"},
      {"del\x7f", "del "},
      {"next\xc2\x85line", "next line"},           // U+0085
      {"c1 end\xc2\x9f", "c1 end "},               // U+009F
      {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},  // U+00A0 stays
      {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xae"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},  // U+2028 is not a control character
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"cut \xc3", "cut \xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_log_text(c.message), c.want) << c.message;
}

TEST(LogLine, StampsWholeSecondsSince1970) {
  system_clock::time_point epoch{};
  EXPECT_EQ(log_line(epoch + seconds(1700000000), "hello"), "1700000000 hello\n");
  EXPECT_EQ(log_line(epoch + std::chrono::milliseconds(1999), "x"), "1 x\n");
  EXPECT_EQ(log_line(epoch + seconds(42), ""), "42 \n");
  EXPECT_EQ(log_line(epoch, "start"), "0 start\n");
  EXPECT_EQ(log_line(epoch - seconds(86400), "before 1970"), "0 before 1970\n");
  EXPECT_EQ(log_line(epoch - std::chrono::milliseconds(500), "just before"), "0 just before\n");
  EXPECT_EQ(log_line(epoch + seconds(7), "a\tb\nc"), "7 a b c\n");
}

TEST(AppendLogLine, CreatesTheMissingDataFolderAndAppendsLines) {
  test::TempDir tmp;
  fs::path data_dir = tmp.path() / "missing" / "Quellmoor";
  auto before = std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  append_log_line(data_dir, "first");
  append_log_line(data_dir, "second\nline");
  append_log_line(data_dir, "");
  auto after = std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();

  std::string text = test::read_file(log_path(data_dir));
  ASSERT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(message_of(lines[0]), "first");
  EXPECT_EQ(message_of(lines[1]), "second line");
  EXPECT_EQ(message_of(lines[2]), "");
  long long stamp = std::stoll(lines[0].substr(0, lines[0].find(' ')));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_FALSE(fs::exists(data_dir / "launcher.log.1"));
}

TEST(AppendLogLine, RotatesOnlyAboveTwoMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  const Case cases[] = {{2'097'151, false}, {2'097'152, false}, {2'097'153, true}, {3'000'000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    test::TempDir tmp;
    fs::path log = log_path(tmp.path());
    fs::path older = tmp.path() / "launcher.log.1";
    std::string old_content(c.size - 1, 'x');
    old_content += '\n';
    test::write_file(log, old_content);
    test::write_file(older, "the older log\n");

    append_log_line(tmp.path(), "new line");

    std::string now_log = test::read_file(log);
    if (c.rotates) {
      EXPECT_EQ(test::read_file(older), old_content);
      auto lines = lines_of(now_log);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(message_of(lines[0]), "new line");
    } else {
      EXPECT_EQ(test::read_file(older), "the older log\n");
      ASSERT_TRUE(now_log.starts_with(old_content));
      EXPECT_EQ(message_of(now_log.substr(old_content.size(), now_log.size() - old_content.size() - 1)),
                "new line");
    }
  }
}

TEST(AppendLogLine, LogAboveTheLimitAfterTheLineMovesAsideOnTheNextCall) {
  test::TempDir tmp;
  fs::path log = log_path(tmp.path());
  test::write_file(log, std::string(kLogRotateAbove - 2, 'x') + "\n");
  append_log_line(tmp.path(), "ends above the limit");
  EXPECT_GT(fs::file_size(log), kLogRotateAbove);
  EXPECT_FALSE(fs::exists(tmp.path() / "launcher.log.1"));
  append_log_line(tmp.path(), "fresh");
  EXPECT_GT(fs::file_size(tmp.path() / "launcher.log.1"), kLogRotateAbove);
  auto lines = lines_of(test::read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "fresh");
}

TEST(AppendLogLine, IgnoresEveryProblemWithTheLog) {
  test::TempDir tmp;
  // The data folder is a file: no folder, no log, no exception.
  test::write_file(tmp.path() / "file", "not a folder");
  append_log_line(tmp.path() / "file", "lost");
  append_log_line(tmp.path() / "file" / "below", "lost");
  EXPECT_EQ(test::read_file(tmp.path() / "file"), "not a folder");
  // The log's name is taken by a folder: the line is lost, the folder stays.
  fs::create_directories(tmp.path() / "taken" / "launcher.log" / "inside");
  append_log_line(tmp.path() / "taken", "lost");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "taken" / "launcher.log" / "inside"));
}

// Writer `w`'s line `i`: its numbers, then a payload whose length and letter depend on both, so a
// line broken up or mixed with another cannot pass for a whole one.
std::string concurrent_message(int w, int i) {
  std::size_t length = 200 + static_cast<std::size_t>((i * 7919 + w * 104729) % 2800);
  return fmt::format("{} {} {} {}", w, i, length, std::string(length, static_cast<char>('a' + w)));
}

void expect_whole_lines(const std::string& text, int writers, int per_writer) {
  ASSERT_TRUE(text.ends_with("\n"));
  std::map<int, std::vector<bool>> seen;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(message_of(line));
    int w = -1, i = -1;
    std::size_t length = 0;
    std::string payload;
    in >> w >> i >> length >> payload;
    ASSERT_TRUE(w >= 0 && w < writers && i >= 0 && i < per_writer) << line.substr(0, 80);
    ASSERT_EQ(message_of(line), concurrent_message(w, i)) << "line of writer " << w << " broken";
    auto& flags = seen[w];
    flags.resize(per_writer);
    EXPECT_FALSE(flags[i]) << "line written twice";
    flags[i] = true;
  }
  for (int w = 0; w < writers; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<std::size_t>(per_writer)) << "writer " << w;
    for (bool b : seen[w]) EXPECT_TRUE(b) << "writer " << w << " lost a line";
  }
}

TEST(AppendLogLine, LinesFromThreadsAndProcessesNeverMix) {
  test::TempDir tmp;
  constexpr int kProcesses = 3;
  constexpr int kThreads = 6;
  constexpr int kLines = 60;
  // Processes first, while this process has one thread; each child writes its own lines.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) append_log_line(tmp.path(), concurrent_message(kThreads + p, i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) append_log_line(tmp.path(), concurrent_message(t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_FALSE(fs::exists(tmp.path() / "launcher.log.1")) << "test content must stay below 2 MiB";
  expect_whole_lines(test::read_file(log_path(tmp.path())), kThreads + kProcesses, kLines);
}

}  // namespace
}  // namespace qlm
