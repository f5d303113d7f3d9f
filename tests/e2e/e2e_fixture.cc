/*
 * Runs the built launcher end to end as separate users and against a real update feed. A User owns
 * a root with a home, a LOCALAPPDATA folder and a private copy of a launcher build, and every run
 * goes through run_program_as_user, which sets those folders and clears test hooks and proxies
 * before applying the caller's variables. The game client a run leaves behind is found through the
 * pid in game.lock and checked in /proc, so a User's destructor can kill it. A Feed publishes
 * releases with make-feed.sh into its folder and serves that folder over HTTPS on the fixed test
 * port, which its FeedPortLock holds across processes for as long as the Feed lives.
 */
#include "tests/e2e/e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "zo_launcher/state.h"

namespace qlm::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path launcher_build(const char* variant) {
  return test::binary_dir() / "e2e" / variant / "Quellmoor";
}

fs::path client_program() { return test::binary_dir() / "test-programs" / "zo_client"; }

std::vector<std::string> lines_of(const std::string& out) {
  // Static, so the pattern is compiled once; pids differ from run to run, so they are rewritten to
  // make lines comparable.
  static const std::regex pid(R"(\(pid [0-9]+\))");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on '\n' with no empty line for a final newline: "x\ny\n" gives {"x", "y"}, while
  // "x\n\ny" keeps the empty line between.
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(std::regex_replace(out.substr(start, end - start), pid, "(pid N)"));
    start = end + 1;
  }
  return lines;
}

// copy_file with default options fails when the target exists, so each root serves one User; the
// copy in ~/bin lies outside the data folder.
User::User(const fs::path& root, const fs::path& launcher)
    : root_(root), home_(root / "home"), local_(root / "local"), launcher_(home_ / "bin" / "Quellmoor") {
  fs::create_directories(menu_folder());
  fs::create_directories(desktop_folder());
  fs::create_directories(launcher_.parent_path());
  fs::copy_file(launcher, launcher_);
}

// Stops any client still running from this user's data folder, so no game outlives the test.
User::~User() { stop_game(); }

fs::path User::menu_folder() const { return home_ / ".local" / "share" / "applications"; }
fs::path User::desktop_folder() const { return home_ / "Desktop"; }

test::RunResult User::run(const std::vector<std::string>& args, const Env& env) const {
  return run_copy(launcher_, args, env);
}

test::RunResult User::run_copy(const fs::path& launcher, const std::vector<std::string>& args,
                               const Env& env) const {
  return run_program_as_user(launcher, args, env, test::Stream::Captured, test::Stream::Captured);
}

test::RunResult User::run_with_streams(const std::vector<std::string>& args, test::Stream out,
                                       test::Stream err, const Env& env) const {
  return run_program_as_user(launcher_, args, env, out, err);
}

test::RunResult User::run_wrapped(const std::vector<std::string>& wrapper,
                                  const std::vector<std::string>& args, const Env& env) const {
  return run_program_as_user(launcher_, args, env, test::Stream::Captured, test::Stream::Captured, wrapper);
}

test::RunResult User::run_program_as_user(const fs::path& launcher,
                                          const std::vector<std::string>& args, const Env& env,
                                          test::Stream out, test::Stream err,
                                          const std::vector<std::string>& wrapper) const {
  test::RunOptions options;
  options.out = out;
  options.err = err;
  // LOCALAPPDATA and HOME point at this user's folders; the XDG folders and the QLM_ test hooks
  // are given as std::nullopt, so runs start from the same settings.
  options.env = {
      {"LOCALAPPDATA", local_.string()}, {"HOME", home_.string()},
      {"XDG_DATA_HOME", std::nullopt},   {"XDG_DESKTOP_DIR", std::nullopt},
      {"QLM_CLIENT_MODE", std::nullopt}, {"QLM_TEST_STOP_AT", std::nullopt},
  };
  // Proxy variables of both spellings are given as std::nullopt, so the launcher goes straight to
  // the local feed.
  for (const char* proxy : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                            "http_proxy", "NO_PROXY", "no_proxy"}) {
    options.env[proxy] = std::nullopt;
  }
  // The caller's variables come last and so override any default above, such as a QLM_CLIENT_MODE.
  for (const auto& [name, value] : env) options.env[name] = value;
  options.cwd = root_;
  options.timeout = std::chrono::seconds(90);
  // An empty wrapper runs the launcher itself; otherwise the wrapper's arguments come first and
  // the launcher path and `args` follow.
  std::vector<std::string> argv = wrapper;
  argv.push_back(launcher.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_program(argv, options);
}

InstalledState User::state() const {
  auto state = load_installed_state(data_dir() / "state.json");
  // Throws instead of giving a default, so a test on an unreadable record stops at once with the
  // reason.
  if (!state) throw std::runtime_error("unreadable state.json: " + state.error());
  return *state;
}

std::optional<std::uint32_t> User::game_pid() const {
  // Read as the launcher reads it: a pipe or a device there never makes the test wait.
  auto text = platform::read_file_if_exists(data_dir() / "game.lock");
  // Anything but a non-empty string of at most 10 decimal digits gives no pid, so stoul sees only
  // digits.
  if (!text || !*text || (*text)->empty() ||
      (*text)->find_first_not_of("0123456789") != std::string::npos || (*text)->size() > 10) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoul(**text));
}

bool User::game_running() const {
  auto pid = game_pid();
  if (!pid) return false;
  std::error_code ec;
  // Reading the exe link fails once the process is gone or is not readable by this user; both
  // count as not running.
  fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", *pid), ec);
  if (ec) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", *pid));
  std::string id, comm, state;
  // The third field of /proc/{pid}/stat is the process state; a killed client not yet reaped is
  // "Z" and counts as gone.
  stat >> id >> comm >> state;
  // The executable must lie under this user's game folder, so a pid reused by an unrelated process
  // is not taken for the game.
  return state != "Z" && exe.string().starts_with((data_dir() / "game").string());
}

void User::stop_game() const {
  if (!game_running()) return;
  ::kill(static_cast<pid_t>(*game_pid()), SIGKILL);
  // Waits up to 100 times 50 ms, five seconds, for the client to go.
  for (int i = 0; i < 100 && game_running(); ++i) std::this_thread::sleep_for(50ms);
}

std::vector<std::string> User::entries(const std::string& sub) const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::path folder = sub.empty() ? data_dir() : data_dir() / sub;
  // A missing folder sets `ec` and ends the loop at once, so the result is an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

FeedPortLock::FeedPortLock() {
  // The lock file sits in the system temporary folder and is named by the port, so every build
  // folder's tests on this machine share it.
  fs::path path = fs::temp_directory_path() / fmt::format("qlm-e2e-feed-port-{}.lock", QLM_TEST_FEED_PORT);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  // flock waits while another process holds the file; an interrupt retries, and any other error
  // throws.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("cannot lock " + path.string());
  }
}

// Closing the descriptor releases the flock.
FeedPortLock::~FeedPortLock() { ::close(fd_); }

// port_lock_ is declared before dir_, so a Feed waits for the port before it creates its folder.
Feed::Feed(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }

std::string Feed::base_url() const { return fmt::format("https://127.0.0.1:{}", QLM_TEST_FEED_PORT); }

void Feed::publish(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/bash", (test::source_dir() / "scripts" / "make-feed.sh").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunResult r = test::run_program(argv);
  // A failing script throws with its output, so the test stops with the reason.
  if (r.exit_code != 0) throw std::runtime_error("make-feed.sh failed: " + r.out + r.err);
}

void Feed::publish_game(const std::string& version, std::uint64_t published,
                        const std::vector<std::string>& options) {
  std::vector<std::string> args{"game", dir_.string(), "--base", base_url(), "--key",
                                (test::test_pki() / "key1.sec").string(), "--version", version,
                                "--published", std::to_string(published), "--client",
                                client_program().string()};
  args.insert(args.end(), options.begin(), options.end());
  publish(args);
}

void Feed::publish_launcher(const std::string& version, std::uint64_t published, const fs::path& program,
                            const std::vector<std::string>& options) {
  std::vector<std::string> args{"launcher", dir_.string(), "--base", base_url(), "--key",
                                (test::test_pki() / "key1.sec").string(), "--version", version,
                                "--published", std::to_string(published), "--file", program.string()};
  args.insert(args.end(), options.begin(), options.end());
  publish(args);
}

void Feed::serve_first_release(const std::vector<std::string>& game_options) {
  // Both releases are published before the server starts, so the first request already sees them.
  publish_launcher("0.1.0", 100, launcher_build("v1"));
  publish_game("1.0.0", 1000, game_options);
  serve();
}

void Feed::serve() {
  // A feed already served keeps its running server.
  if (!server_) server_.emplace(dir_, static_cast<std::uint16_t>(QLM_TEST_FEED_PORT));
}

// Only the server goes; the port lock stays, so no other test run can take the port and the feed
// stays unreachable.
void Feed::stop() { server_.reset(); }

std::string Feed::access_log() const { return server_ ? server_->access_log() : std::string(); }

std::vector<test::RunResult> run_together(const std::vector<std::function<test::RunResult()>>& jobs) {
  std::vector<std::future<test::RunResult>> running;
  // std::launch::async gives each job its own thread, so the jobs really run at once.
  for (const auto& job : jobs) running.push_back(std::async(std::launch::async, job));
  std::vector<test::RunResult> results;
  // get() waits for each job in the order given and rethrows an exception a job threw.
  for (auto& r : running) results.push_back(r.get());
  return results;
}

bool on_disk(const fs::path& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a broken link counts; on an error the status is "not
  // found" and the result false.
  return fs::exists(fs::symlink_status(path, ignored));
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check after the deadline, so a condition met during the final sleep still counts.
  return ready();
}

void wait_for_new_launchers(const User& user) {
  for (const std::string& name : user.entries()) {
    if (!name.starts_with("launcher-ok-")) continue;
    std::string text = test::read_file(user.data_dir() / name);
    // The marker's text begins with the new launcher's pid, up to the first space; each such
    // process gets up to 60 s to end, and the outcome is not checked.
    auto pid = static_cast<std::uint32_t>(std::stoul(text.substr(0, text.find(' '))));
    (void)wait_until([&] { return !platform::process_is_running(pid); }, 60s);
  }
}

}  // namespace qlm::e2e
