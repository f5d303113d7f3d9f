// End-to-end fixture: users of the machine (a home, a local data folder, a copy of the launcher)
// who run the built launcher as a user would, and a real update feed published with
// scripts/make-feed.sh and served over HTTPS on the port the e2e launcher builds have built in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/records.h"

namespace qlm::e2e {

using Env = std::map<std::string, std::optional<std::string>>;

// build/e2e/{variant}/Quellmoor ("v1" is 0.1.0, "v2" is 0.2.0).
[[nodiscard]] std::filesystem::path launcher_build(const char* variant);
// The test game client, build/test-programs/zo_client.
[[nodiscard]] std::filesystem::path client_program();

// The standard output of a run as lines, each "(pid 1234)" written as "(pid N)".
[[nodiscard]] std::vector<std::string> lines_of(const std::string& out);

// One user: HOME with a menu and a desktop folder, LOCALAPPDATA, and a copy of a launcher build in
// ~/bin. Any game client still running from the user's data folder is stopped when the user goes.
class User {
 public:
  User(const std::filesystem::path& root, const std::filesystem::path& launcher = launcher_build("v1"));
  ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  [[nodiscard]] std::filesystem::path data_dir() const { return local_ / "Quellmoor"; }
  [[nodiscard]] const std::filesystem::path& launcher() const { return launcher_; }
  [[nodiscard]] std::filesystem::path menu_folder() const;
  [[nodiscard]] std::filesystem::path desktop_folder() const;

  // Runs the user's launcher with `args` in the user's environment plus `env`.
  [[nodiscard]] test::RunResult run(const std::vector<std::string>& args, const Env& env = {}) const;
  // The same with another copy of the launcher.
  [[nodiscard]] test::RunResult run_copy(const std::filesystem::path& launcher,
                                         const std::vector<std::string>& args, const Env& env = {}) const;
  // The user's launcher run under another program: `wrapper` followed by the launcher's path and
  // `args` (for instance a tracer).
  [[nodiscard]] test::RunResult run_wrapped(const std::vector<std::string>& wrapper,
                                            const std::vector<std::string>& args, const Env& env = {}) const;
  // The user's launcher with its standard output and error given as `out` and `err`.
  [[nodiscard]] test::RunResult run_with_streams(const std::vector<std::string>& args, test::Stream out,
                                                 test::Stream err, const Env& env = {}) const;

  // "state.json" as the launcher left it (the empty record when it is missing).
  [[nodiscard]] InstalledState state() const;
  // The process id in "game.lock", if any (nothing for anything but a regular file of digits).
  [[nodiscard]] std::optional<std::uint32_t> game_pid() const;
  // Whether that process runs the game client from this user's data folder.
  [[nodiscard]] bool game_running() const;
  // Kills that process (only when it is this user's game client) and waits until it is gone.
  void stop_game() const;
  // The entries of a folder of the data folder ("" for the data folder itself), sorted.
  [[nodiscard]] std::vector<std::string> entries(const std::string& sub = "") const;

 private:
  [[nodiscard]] test::RunResult run_program_as_user(const std::filesystem::path& launcher,
                                                    const std::vector<std::string>& args,
                                                    const Env& env, test::Stream out,
                                                    test::Stream err,
                                                    const std::vector<std::string>& wrapper = {}) const;
  std::filesystem::path root_, home_, local_, launcher_;
};

// A lock on the fixed feed port for the whole machine, held while the object lives: test runs of
// other build folders (other ctest invocations) wait for it instead of taking the port away.
class FeedPortLock {
 public:
  FeedPortLock();
  ~FeedPortLock();
  FeedPortLock(const FeedPortLock&) = delete;
  FeedPortLock& operator=(const FeedPortLock&) = delete;

 private:
  int fd_ = -1;
};

// An update feed folder, published with scripts/make-feed.sh (signed with the test key key1),
// served by nginx on 127.0.0.1:18443 while `serve` is in effect. The port is locked for the
// feed's whole life, so a stopped feed stays unreachable.
class Feed {
 public:
  explicit Feed(const std::filesystem::path& dir);
  // make-feed.sh game with --version, --published, the test client and `options`.
  void publish_game(const std::string& version, std::uint64_t published,
                    const std::vector<std::string>& options = {});
  // make-feed.sh launcher with --version, --published, --file `program` and `options`.
  void publish_launcher(const std::string& version, std::uint64_t published,
                        const std::filesystem::path& program,
                        const std::vector<std::string>& options = {});
  // The usual first release: launcher 0.1.0 (the v1 build, published 100) and game 1.0.0
  // (published 1000, with `game_options`), then serves the feed.
  void serve_first_release(const std::vector<std::string>& game_options = {});
  void serve();
  void stop();
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::string base_url() const;
  // The server's access log so far ("{method} {path} {status} {bytes}" a line); empty when
  // the feed is not served.
  [[nodiscard]] std::string access_log() const;

 private:
  void publish(const std::vector<std::string>& args);
  FeedPortLock port_lock_;
  std::filesystem::path dir_;
  std::optional<test::HttpsServer> server_;
};

// Whether anything (a file, a folder, a link, even a broken one) is at `path`.
[[nodiscard]] bool on_disk(const std::filesystem::path& path);

// Polls `ready` every 100 ms for up to `limit`; whether it held in the end.
[[nodiscard]] bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// Waits (up to 60 s each) until the new launchers that confirmed their start in the user's data
// folder have ended: one may run on after the launcher that started it.
void wait_for_new_launchers(const User& user);

// Runs the jobs at the same time and gives their results in order.
[[nodiscard]] std::vector<test::RunResult> run_together(
    const std::vector<std::function<test::RunResult()>>& jobs);

}  // namespace qlm::e2e
