// Self-install, shortcuts and the uninstall, against real folders and desktop entries that
// desktop-file-validate checks.
#include "zo_launcher/system_integration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/data_lock.h"
#include "zo_launcher/self_update.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nothing, removes) environment variables for one test; restores them after.
class ScopedEnv {
 public:
  // Records each variable's value before changing it, with nullopt for one that was unset, and
  // only then applies the new value. The map's keys are unique, so each name is saved once and
  // restored once.
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  // Puts every saved value back: a variable that was unset before is unset again. A ScopedEnv
  // declared inside a test is destroyed before the fixture's env_, so nested overrides unwind from
  // the innermost outwards.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  // Copying is deleted because two copies would each restore the same variables on destruction.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only nullopt removes the variable. An empty string is set as an empty value with overwrite on,
  // which the ShortcutPaths cases rely on to tell "" apart from unset.
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Passes only when desktop-file-validate exits 0 and prints nothing at all, so warnings fail the
// check as well. The file's text is printed with the failure, and EXPECT lets the test go on to
// its other entries.
void validate_desktop_entry(const fs::path& path) {
  auto r = test::run_program({"/usr/bin/desktop-file-validate", path.string()});
  EXPECT_EQ(r.exit_code, 0) << path << "\n" << r.out << r.err << test::read_file(path);
  EXPECT_EQ(r.out + r.err, "") << path << "\n" << test::read_file(path);
}

// A user's home with the applications and desktop folders, a data folder and a launcher build
// somewhere else.
class SystemIntegration : public ::testing::Test {
 protected:
  // The members are built in declaration order (dir_, home_, env_, then the rest), so home_ can
  // use dir_ and env_ can use home_. Reordering the fields would read them before they are built.
  // The three XDG variables are cleared so that HOME alone decides the menu and desktop folders.
  SystemIntegration()
      : home_(dir_.path() / "home"),
        env_({{"HOME", home_.string()},
              {"XDG_DATA_HOME", std::nullopt},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_DESKTOP_DIR", std::nullopt}}) {
    fs::create_directories(applications());
    fs::create_directories(desktop());
    // installed() appends another "Quellmoor", so the installed launcher is
    // dir/local/Quellmoor/Quellmoor and the data folder sits two levels below dir_.
    settings_.data_dir = dir_.path() / "local" / "Quellmoor";
    settings_.platform = "linux-x86_64";
    settings_.channel = "stable";
    download_ = dir_.path() / "Downloads" / "Quellmoor";
    // The fake build's text identifies which copy ends up installed. owner_all replaces all
    // permission bits with rwx for the owner only, so the test of the copied file's exec bit has a
    // source that has one.
    test::write_file(download_, "launcher build 2\n");
    fs::permissions(download_, fs::perms::owner_all);
  }

  fs::path applications() const { return home_ / ".local" / "share" / "applications"; }
  fs::path desktop() const { return home_ / "Desktop"; }
  fs::path installed() const { return settings_.data_dir / "Quellmoor"; }
  fs::path menu_shortcut() const { return applications() / "Quellmoor.desktop"; }
  fs::path desktop_shortcut() const { return desktop() / "Quellmoor.desktop"; }
  fs::path uninstall_entry() const { return applications() / "Quellmoor-uninstall.desktop"; }

  // Members are destroyed in reverse order, so the environment is restored before the temporary
  // folder is deleted.
  test::TempDir dir_;
  fs::path home_;
  ScopedEnv env_;
  LauncherSettings settings_;
  fs::path download_;
};

// Each case sets HOME and the XDG variables and lists the expected shortcut paths, menu entry
// first. An absolute XDG_DATA_HOME or XDG_DESKTOP_DIR replaces the HOME-based default. Empty or
// relative values count as unset. With no usable source at all, no path is given.
TEST(ShortcutPaths, FollowTheEnvironment) {
  struct Case {
    std::optional<std::string> home, data_home, desktop_dir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt, {"/h/.local/share/applications/Quellmoor.desktop", "/h/Desktop/Quellmoor.desktop"}},
      {"/h", "/d", "/h/Schreibtisch", {"/d/applications/Quellmoor.desktop", "/h/Schreibtisch/Quellmoor.desktop"}},
      {std::nullopt, "/d", std::nullopt, {"/d/applications/Quellmoor.desktop"}},
      {std::nullopt, std::nullopt, "/desk", {"/desk/Quellmoor.desktop"}},
      {std::nullopt, std::nullopt, std::nullopt, {}},
      {"", "", "", {}},
      {"/h", "rel", "rel/desk", {"/h/.local/share/applications/Quellmoor.desktop", "/h/Desktop/Quellmoor.desktop"}},
  };
  for (const Case& c : cases) {
    // XDG_CONFIG_HOME is cleared so that no user-dirs.dirs file can name a desktop folder during
    // these cases.
    ScopedEnv env({{"HOME", c.home}, {"XDG_DATA_HOME", c.data_home}, {"XDG_DESKTOP_DIR", c.desktop_dir},
                   {"XDG_CONFIG_HOME", std::nullopt}});
    std::vector<std::string> got;
    for (const fs::path& p : shortcut_paths()) got.push_back(p.string());
    EXPECT_EQ(got, c.want) << c.home.value_or("-") << " " << c.data_home.value_or("-");
  }
}

// Paths count as the same only when they resolve to one existing file, whether through "." and
// ".." or through a symlink. Two files with equal content differ. A missing path matches nothing,
// not even itself.
TEST(SameFile, ComparesCanonicalPaths) {
  test::TempDir dir;
  test::write_file(dir.path() / "a" / "f", "x");
  test::write_file(dir.path() / "g", "x");
  fs::create_symlink(dir.path() / "a" / "f", dir.path() / "link");
  EXPECT_TRUE(same_file(dir.path() / "a" / "f", dir.path() / "a" / "." / ".." / "a" / "f"));
  EXPECT_TRUE(same_file(dir.path() / "link", dir.path() / "a" / "f"));
  EXPECT_FALSE(same_file(dir.path() / "a" / "f", dir.path() / "g")) << "same content, other file";
  EXPECT_FALSE(same_file(dir.path() / "missing", dir.path() / "missing"));
  EXPECT_FALSE(same_file(dir.path() / "a" / "f", dir.path() / "missing"));
}

TEST(DesktopEntryQuoting, FollowsTheDesktopEntryRules) {
  EXPECT_EQ(platform::desktop_exec_argument("--uninstall"), "--uninstall");
  EXPECT_EQ(platform::desktop_exec_argument("/opt/q/Quellmoor"), "/opt/q/Quellmoor");
  EXPECT_EQ(platform::desktop_exec_argument("/a b/Q"), "\"/a b/Q\"");
  EXPECT_EQ(platform::desktop_exec_argument(R"(/a$b"c`d\e%f)"), R"("/a\$b\"c\`d\\e%%f")");
  EXPECT_EQ(platform::desktop_exec_argument(""), "\"\"");
  EXPECT_EQ(platform::desktop_string_value(" a\\b\nc\td"), "\\sa\\\\b\\nc\\td");
  EXPECT_EQ(platform::desktop_string_value("a b"), "a b");
}

// The outer Result says whether the install worked, and the inner optional holds a path only when
// a copy was made. A first install must leave no ".old" or ".new" beside the copy and must keep
// the downloaded file that is running.
TEST_F(SystemIntegration, FirstInstallCopiesRegistersAndAnswersTheInstalledPath) {
  auto result = install_self(settings_, download_);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, installed());
  EXPECT_EQ(test::read_file(installed()), "launcher build 2\n");
  EXPECT_NE(fs::status(installed()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(installed().string() + ".old"));
  EXPECT_FALSE(fs::exists(installed().string() + ".new"));
  EXPECT_TRUE(fs::exists(download_)) << "the running copy stays";

  // The shortcuts are expected to hold the canonical forms of the target and the data folder. The
  // uninstall entry instead holds the paths as the settings give them, with " --uninstall" after
  // the executable.
  const std::string target = fs::canonical(installed()).string();
  const std::string folder = fs::canonical(settings_.data_dir).string();
  for (const fs::path& shortcut : {menu_shortcut(), desktop_shortcut()}) {
    EXPECT_EQ(test::read_file(shortcut),
              fmt::format("[Desktop Entry]\nType=Application\nName=Quellmoor\nExec={}\nPath={}\nTerminal=false\n",
                          target, folder));
    validate_desktop_entry(shortcut);
  }
  EXPECT_EQ(test::read_file(uninstall_entry()),
            fmt::format("[Desktop Entry]\nType=Application\nName=Uninstall Quellmoor\n"
                        "X-Quellmoor-DisplayName=Quellmoor\nX-Quellmoor-DisplayIcon={0}\n"
                        "X-Quellmoor-DisplayVersion={1}\nX-Quellmoor-Publisher=Quellmoor\n"
                        "X-Quellmoor-InstallLocation={2}\nExec={0} --uninstall\n"
                        "X-Quellmoor-NoModify=1\nX-Quellmoor-NoRepair=1\n",
                        installed().string(), launcher_version(), settings_.data_dir.string()));
  validate_desktop_entry(uninstall_entry());
}

// The stale ".old" and the half-written ".new" from an earlier run are set up so the test can show
// the first is replaced and the second removed.
TEST_F(SystemIntegration, ReinstallKeepsThePreviousCopyAsOld) {
  test::write_file(installed(), "launcher build 1\n");
  test::write_file(installed().string() + ".old", "launcher build 0\n");
  test::write_file(installed().string() + ".new", "half a copy");
  // file_identity is taken before the install so that the ".old" can be shown to be the very file
  // that was installed, not just a file with the same text.
  auto previous = platform::file_identity(installed());
  auto result = install_self(settings_, download_);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(test::read_file(installed()), "launcher build 2\n");
  EXPECT_EQ(test::read_file(installed().string() + ".old"), "launcher build 1\n");
  // The previous copy got a second name and never left the installed path before the new one
  // took it by one rename.
  EXPECT_EQ(platform::file_identity(installed().string() + ".old"), previous);
  EXPECT_FALSE(fs::exists(installed().string() + ".new"));
}

// An update of the installed launcher that is under way (its marker held) or left unfinished
// owns the installed copy and its ".old": a copy started elsewhere installs nothing over them.
// A marker of another executable's update does not stand in the way.
TEST_F(SystemIntegration, TheSelfInstallLeavesAnUnfinishedUpdateOfTheInstalledCopyAlone) {
  // The installed copy and its ".old" stand for an update whose restore marker names the ".old" by
  // identity and the installed path as its target.
  test::write_file(installed(), "new launcher, not confirmed\n");
  test::write_file(installed().string() + ".old", "launcher build 1\n");
  const fs::path marker = settings_.data_dir / "launcher-restore-pending";
  test::write_file(marker, format_restore_marker({0x7FFFFFF0u, "0.2.0",
                                                  platform::file_identity(installed().string() + ".old"),
                                                  installed()}));
  // One pass holds the marker's lock and one leaves it free. Both must be refused with the same
  // message and leave both files and the absence of ".new" as they were.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "left");
    std::optional<platform::FolderLock> lock;
    // The lock lives in an optional declared inside the loop body, so it is released at the end of
    // the "held" pass, before the "left" pass begins.
    if (held) lock.emplace(std::move(**platform::lock_file(marker, false)));
    auto result = install_self(settings_, download_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "an earlier launcher update is not finished yet");
    EXPECT_EQ(test::read_file(installed()), "new launcher, not confirmed\n");
    EXPECT_EQ(test::read_file(installed().string() + ".old"), "launcher build 1\n");
    EXPECT_FALSE(fs::exists(installed().string() + ".new"));
  }
  // A marker whose target is another path does not block the install, and the new build replaces
  // the installed copy.
  test::write_file(marker, format_restore_marker({0x7FFFFFF0u, "0.2.0", std::nullopt, dir_.path() / "elsewhere"}));
  auto result = install_self(settings_, download_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(installed()), "launcher build 2\n");
}

// The uninstall waits out no update: one under way is refused, one left unfinished is finished
// first, so that the launcher that stays is the previous, whole one.
TEST_F(SystemIntegration, UninstallFinishesALeftUpdateAndRefusesOneUnderWay) {
  // state.json is written so that a refused uninstall can be seen to have removed nothing.
  test::write_file(installed(), "new launcher, not confirmed\n");
  test::write_file(installed().string() + ".old", "launcher build 1\n");
  test::write_file(settings_.data_dir / "state.json", "{}");
  const fs::path marker = settings_.data_dir / "launcher-restore-pending";
  test::write_file(marker, format_restore_marker({0x7FFFFFF0u, "0.2.0",
                                                  platform::file_identity(installed().string() + ".old"),
                                                  installed()}));
  {
    // Both the outer Result and the inner value must be present for the lock to count as held. It
    // is released when this block ends.
    auto held = platform::lock_file(marker, false);
    ASSERT_TRUE(held && *held);
    auto refused = run_uninstall(settings_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a launcher update is under way: try again once it is over");
    EXPECT_TRUE(fs::exists(settings_.data_dir / "state.json"));
  }
  // With the lock free, the unfinished update is finished before the uninstall. The installed
  // copy's content must come back to the ".old" build, and only the launcher may stay in the data
  // folder, so the marker, ".old" and state.json are all gone.
  auto result = run_uninstall(settings_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(installed()), "launcher build 1\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(settings_.data_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Quellmoor"});
}

// Running from the installed path copies nothing (no value, no ".old"). It still writes the menu
// shortcut again and rewrites the stale uninstall entry. The desktop shortcut whose text differs
// from what the launcher writes is left as the user made it.
TEST_F(SystemIntegration, TheInstalledCopyOnlyRefreshesItsRegistration) {
  ASSERT_TRUE(install_self(settings_, download_));
  fs::remove(menu_shortcut());
  test::write_file(desktop_shortcut(), "[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true --x\n");
  test::write_file(uninstall_entry(), "stale");

  auto result = install_self(settings_, installed());
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->has_value()) << "nothing to do";
  EXPECT_FALSE(fs::exists(installed().string() + ".old")) << "nothing was copied";
  EXPECT_TRUE(fs::exists(menu_shortcut())) << "a deleted shortcut comes back";
  EXPECT_EQ(test::read_file(desktop_shortcut()),
            "[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true --x\n")
      << "a changed shortcut is left as it is";
  EXPECT_NE(test::read_file(uninstall_entry()), "stale");
  validate_desktop_entry(uninstall_entry());
}

// Putting a plain file where the applications folder belongs makes writing the entries fail. A run
// from the installed copy still returns success with no value, so such failures do not stop that
// launcher.
TEST_F(SystemIntegration, RegistrationFailuresOfTheInstalledCopyAreNotReported) {
  ASSERT_TRUE(install_self(settings_, download_));
  fs::remove_all(applications());
  test::write_file(applications(), "a file where the menu folder should be");
  auto result = install_self(settings_, installed());
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->has_value());
}

// With the whole home gone, the menu folder is created but the desktop folder is not, and the
// missing desktop folder is only written to launcher.log.
TEST_F(SystemIntegration, MissingMenuAndDesktopFoldersStillGiveAnInstalledLauncher) {
  fs::remove_all(home_);
  auto result = install_self(settings_, download_);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(fs::is_directory(applications())) << "the menu folder is made, as installers do";
  validate_desktop_entry(menu_shortcut());
  validate_desktop_entry(uninstall_entry());
  EXPECT_FALSE(fs::exists(desktop())) << "no desktop folder is made";
  EXPECT_THAT(test::read_file(settings_.data_dir / "launcher.log"),
              ::testing::HasSubstr(fmt::format(
                  "no desktop shortcut: the desktop folder {} does not exist\n", desktop().string())));

  // Once the desktop folder exists, the next start of the installed copy puts the shortcut there.
  fs::create_directories(desktop());
  // The second run starts from the installed path, as the installed copy would, and only then does
  // the desktop shortcut appear.
  ASSERT_TRUE(install_self(settings_, installed()));
  validate_desktop_entry(desktop_shortcut());
}

// The user-dirs.dirs file under the home's .config names the desktop folder. The shortcut goes
// there and not to ~/Desktop.
TEST_F(SystemIntegration, TheDesktopShortcutGoesWhereUserDirsNameTheDesktop) {
  const fs::path named = home_ / "Schreibtisch";
  fs::create_directories(named);
  test::write_file(home_ / ".config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  ASSERT_TRUE(install_self(settings_, download_));
  validate_desktop_entry(named / "Quellmoor.desktop");
  EXPECT_FALSE(fs::exists(desktop_shortcut()));

  // XDG_DESKTOP_DIR in the environment comes first; XDG_CONFIG_HOME moves the file.
  const fs::path config = dir_.path() / "config";
  test::write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/elsewhere\"\n");
  {
    // The environment variable beats every user-dirs.dirs file, including the one that
    // XDG_CONFIG_HOME points to.
    ScopedEnv env({{"XDG_DESKTOP_DIR", (home_ / "env-desk").string()}, {"XDG_CONFIG_HOME", config.string()}});
    EXPECT_EQ(platform::desktop_folder(), home_ / "env-desk");
  }
  {
    ScopedEnv env({{"XDG_CONFIG_HOME", config.string()}});
    EXPECT_EQ(platform::desktop_folder(), fs::path("/elsewhere"));
  }
  {
    // Both relative values are ignored, so the lookup falls back to HOME's .config/user-dirs.dirs
    // and gives the Schreibtisch folder.
    ScopedEnv env({{"XDG_DESKTOP_DIR", "rel/desk"}, {"XDG_CONFIG_HOME", "rel"}});
    EXPECT_EQ(platform::desktop_folder(), named) << "relative values count as unset";
  }
}

// Accepted lines hold a double-quoted value that is absolute or starts with "$HOME" followed by
// "/" or nothing. Surrounding whitespace, a trailing slash and CRLF are tolerated, and backslash
// escapes are resolved. Of several valid lines the last wins, but an invalid later line does not
// undo an earlier valid one. Comments, unquoted values, command substitution, "$HOMEX", "~", and
// other keys yield nothing.
TEST(UserDirs, OnlyTheFormsThatXdgUserDirsWritesNameADesktop) {
  const fs::path home = "/home/u";
  struct Case {
    std::string text;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", home / "Desktop"},
      {"  XDG_DESKTOP_DIR = \"$HOME/Bureau/\"\r\n", home / "Bureau"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"", fs::path("/srv/desk")},
      {"XDG_DESKTOP_DIR=\"$HOME/My\\ \\\"Desk\\\"\"\n", home / "My \"Desk\""},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"relative\"\n", home / "a"},
      {"# XDG_DESKTOP_DIR=\"$HOME/commented\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/$(rm -rf ~)\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/`id`\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"~/Desktop\"\n", std::nullopt},
      {"XDG_DESKTOP_DIRS=\"/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::desktop_dir_from_user_dirs(c.text, home), c.want) << c.text;
  }
}

TEST_F(SystemIntegration, WithoutADesktopFolderOnlyTheMenuShortcutIsMade) {
  // HOME is removed and XDG_DATA_HOME set on top of the fixture's environment. This ScopedEnv is
  // destroyed first, so the fixture's HOME comes back before env_ restores the original.
  ScopedEnv env({{"HOME", std::nullopt}, {"XDG_DATA_HOME", (dir_.path() / "data").string()}});
  fs::create_directories(dir_.path() / "data" / "applications");
  // No desktop folder is known: only the menu shortcut is made.
  ASSERT_TRUE(register_installation(download_));
  // Both entries go to XDG_DATA_HOME/applications. desktop_shortcut() still points into the
  // fixture's home, where nothing may appear.
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "applications" / "Quellmoor.desktop"));
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "applications" / "Quellmoor-uninstall.desktop"));
  EXPECT_FALSE(fs::exists(desktop_shortcut()));
}

TEST_F(SystemIntegration, AShortcutNeedsAnExistingTarget) {
  // A missing target fails with the OS error text for that path, and the uninstall entry is not
  // written either.
  auto result = register_installation(dir_.path() / "nowhere" / "Quellmoor");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("shortcut: {}: No such file or directory (os error 2)",
                                        (dir_.path() / "nowhere" / "Quellmoor").string()));
  EXPECT_FALSE(fs::exists(uninstall_entry()));
}

TEST_F(SystemIntegration, AnUnwritableDataFolderFailsTheInstall) {
  // A plain file at "local" makes creating the data folder fail, and the error names the data
  // folder with the errno 20 text.
  test::write_file(dir_.path() / "local", "a file where the folder should be");
  auto result = install_self(settings_, download_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("{}: Not a directory (os error 20)", settings_.data_dir.string()));
}

TEST_F(SystemIntegration, AMissingExecutableFailsTheCopy) {
  // A missing source fails during the copy, and nothing is left at the installed path.
  auto result = install_self(settings_, dir_.path() / "gone");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "copying the launcher: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(SystemIntegration, PathsWithSpecialCharactersStayValidEntries) {
  // The folder name holds a space, "$HOME", double quotes and "%", each of which the Exec and
  // string rules must escape.
  settings_.data_dir = dir_.path() / "my $HOME \"x\" 100%" / "Quellmoor";
  ASSERT_TRUE(install_self(settings_, download_));
  validate_desktop_entry(menu_shortcut());
  validate_desktop_entry(uninstall_entry());
  const std::string entry = test::read_file(uninstall_entry());
  EXPECT_NE(entry.find(R"(Exec="/)"), std::string::npos) << entry;
  // The Exec argument is first quoted with \$, \" and %%, then written as a string value that
  // doubles each backslash. That is why "$" and the quotes appear as \\$ and \\" in the file while
  // % stays %%.
  EXPECT_NE(entry.find(R"(my \\$HOME \\"x\\" 100%%/Quellmoor/Quellmoor" --uninstall)"), std::string::npos) << entry;
}

// The data folder is filled with state, logs, a game version, an old launcher copy and a symlink
// to a folder outside it. Only the installed launcher may remain afterwards.
TEST_F(SystemIntegration, UninstallRemovesEverythingButTheInstalledLauncher) {
  ASSERT_TRUE(install_self(settings_, download_));
  const fs::path& d = settings_.data_dir;
  test::write_file(d / "state.json", "{}");
  test::write_file(d / "launcher.log", "1 x\n");
  test::write_file(d / "launcher.log.1", "0 x\n");
  test::write_file(d / "game" / "1.0.0" / "zo_client", "client");
  test::write_file(d / "Quellmoor.old", "old launcher");
  test::write_file(dir_.path() / "elsewhere" / "keep.txt", "not ours");
  fs::create_directory_symlink(dir_.path() / "elsewhere", d / "linked");

  auto result = run_uninstall(settings_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, fmt::format("Quellmoor was removed. You can delete the folder {} now.", d.string()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Quellmoor"});
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "keep.txt")) << "a link's target is not touched";
  EXPECT_FALSE(fs::exists(menu_shortcut()));
  EXPECT_FALSE(fs::exists(desktop_shortcut()));
  EXPECT_FALSE(fs::exists(uninstall_entry()));
}

// A launcher that is changing the data folder finishes first; the uninstall then removes
// everything, the lock file last.
TEST_F(SystemIntegration, UninstallWaitsForALauncherThatChangesTheDataFolder) {
  ASSERT_TRUE(install_self(settings_, download_));
  const fs::path& d = settings_.data_dir;
  test::write_file(d / "state.json", "{}");
  // Another holder of the data-folder lock. Wrapping it in an optional lets reset() release it
  // while the uninstall thread is waiting.
  std::optional<Result<platform::FolderLock>> other(lock_data_folder(d));
  ASSERT_TRUE(*other) << (*other).error();

  // done is atomic because the main thread reads it while the uninstall thread may write it.
  // result is read only after join().
  std::atomic<bool> done{false};
  std::optional<Result<std::string>> result;
  std::thread uninstall([&] {
    result.emplace(run_uninstall(settings_));
    done = true;
  });
  // The 30-second deadline keeps a broken wait from hanging the test. If the log line never shows
  // up, the checks below still run and report.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (test::read_file(d / "launcher.log").find("waiting for another launcher to finish") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists(d / "state.json")) << "nothing is removed while another launcher holds the lock";
  // The test expects this file, added while the other launcher holds the lock, to be removed as
  // well once the lock is free.
  test::write_file(d / "game" / "1.0.0" / "zo_client", "installed meanwhile");
  other.reset();
  uninstall.join();
  ASSERT_TRUE(*result) << (*result).error();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Quellmoor"});
}

TEST_F(SystemIntegration, UninstallRefusesWhileTheGameRuns) {
  ASSERT_TRUE(install_self(settings_, download_));
  test::write_file(settings_.data_dir / "state.json", "{}");
  // game.lock names this test's own process, which is surely alive, so the uninstall must see a
  // running game and remove nothing.
  test::write_file(settings_.data_dir / "game.lock", std::to_string(::getpid()));
  auto result = run_uninstall(settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "close the game first");
  EXPECT_TRUE(fs::exists(settings_.data_dir / "state.json"));
  EXPECT_TRUE(fs::exists(menu_shortcut()));
  EXPECT_TRUE(fs::exists(uninstall_entry()));
}

// Only the registration exists here, with no data folder. The uninstall still succeeds, removes
// the entries, and does not create the data folder.
TEST_F(SystemIntegration, UninstallWithoutADataFolderStillRemovesTheRegistration) {
  ASSERT_TRUE(register_installation(download_));
  auto result = run_uninstall(settings_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, fmt::format("Quellmoor was removed. You can delete the folder {} now.",
                                 settings_.data_dir.string()));
  EXPECT_FALSE(fs::exists(menu_shortcut()));
  EXPECT_FALSE(fs::exists(desktop_shortcut()));
  EXPECT_FALSE(fs::exists(uninstall_entry()));
  EXPECT_FALSE(fs::exists(settings_.data_dir));
}

}  // namespace
}  // namespace qlm
