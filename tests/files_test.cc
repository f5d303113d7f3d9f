// The path rules, keys, lower-casing, digests and the verification of game folders.
#include "zo_launcher/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// ---- Path rules

TEST(NormalizeListPath, EquivalentSpellingsGiveOneKey) {
  struct Case {
    std::string_view text;
    std::string_view key;
  };
  const Case cases[] = {
      {".\\bin\\x.dll", "bin/x.dll"},
      {"bin/x.dll", "bin/x.dll"},
      {"bin//./x.dll", "bin/x.dll"},
      {"bin/", "bin"},
      {".\\bin\\data//x.pak", "bin/data/x.pak"},
      {"a\\b.txt", "a/b.txt"},
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"COM\u00b9", "COM\u00b9"},
      {"CONIN$", "CONIN$"},
      {"CONFIG.SYS", "CONFIG.SYS"},
      {" CON", " CON"},
      {".hidden", ".hidden"},
      {"...x", "...x"},
      {"caf\u00e9/\u65e5\u672c.txt", "caf\u00e9/\u65e5\u672c.txt"},
  };
  for (const Case& c : cases) {
    auto path = normalize_list_path(c.text);
    ASSERT_TRUE(path) << c.text << ": " << path.error();
    ASSERT_TRUE(path->has_value()) << c.text;
    EXPECT_EQ(path_key(**path), c.key) << c.text;
    EXPECT_FALSE((*path)->has_root_path());
  }
}

TEST(NormalizeListPath, NothingLeftGivesNothing) {
  for (std::string_view text : {".", "./", "", ".//", ".\\.\\", "././/."}) {
    auto path = normalize_list_path(text);
    ASSERT_TRUE(path) << text;
    EXPECT_FALSE(path->has_value()) << text;
  }
}

TEST(NormalizeListPath, UnsafePathsAreRefusedWithTheTextAsGiven) {
  const std::string_view cases[] = {
      "/x", "\\x", "\\\\server\\share\\x", "C:x", "c:\\x", "a/../b", "..", "x.", "x ",
      "dir./x", "con.txt", "Con.Tar.gz", "sub/nul", "lpt9.log", "CON .txt", "aux", "PRN",
      "COM1", "com9.x", "AUX\t.x", "NUL\u3000", "a\tb", "a\u0085b", "a\u009fb", "a\x7f",
      "a<b", "a>b", "a|b", "a?b", "a*b", "a\"b", "ok/x\ny",
  };
  for (std::string_view text : cases) {
    auto path = normalize_list_path(text);
    ASSERT_FALSE(path) << text;
    EXPECT_EQ(path.error(), fmt::format("unsafe path {}", text));
  }
  std::string with_nul("a\0b", 3);
  auto path = normalize_list_path(with_nul);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "unsafe path " + with_nul);
}

TEST(PathKey, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(path_key(fs::path("a") / "b\x81" "c" / "d"), "a/b\uFFFDc/d");
  EXPECT_EQ(path_key(fs::path("x\xE2\x82")), "x\uFFFD");  // a cut-off sequence is one
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      {"\xE2\x82x", "\uFFFDx"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not a character
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xF5\x80", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(UnicodeLower, UsesTheFullMappingWithFinalSigma) {
  EXPECT_EQ(unicode_lower("ZO_CLIENT.EXE"), "zo_client.exe");
  EXPECT_EQ(unicode_lower("\u00c9T\u00c9"), "\u00e9t\u00e9");
  // Capital I with dot above lower-cases to i and a combining dot (two characters).
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  // Final sigma at the end of a word, medial sigma elsewhere.
  EXPECT_EQ(unicode_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(unicode_lower("\u03a3\u039f"), "\u03c3\u03bf");
  // Not case folding: sharp s stays, Kelvin sign becomes k.
  EXPECT_EQ(unicode_lower("STRA\u00dfE"), "stra\u00dfe");
  EXPECT_EQ(unicode_lower("\u212a"), "k");
}

// ---- Digests

TEST(HexLower, TwoLowercaseDigitsPerByte) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower({}), "");
  std::string text = "x";
  append_hex_lower(bytes, text);
  EXPECT_EQ(text, "x00abff");
}

std::string sha256_hex(std::string_view data) { return hex_lower(platform::sha256(data)); }

TEST(HashFile, GivesSizeAndDigestOfTheContent) {
  TempDir dir;
  const std::string big(3 * 1024 * 1024 + 17, 'q');  // several reads of the buffer
  write_file(dir.path() / "big", big);
  write_file(dir.path() / "empty", "");
  auto digest = hash_file(dir.path() / "big");
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->size, big.size());
  EXPECT_EQ(digest->sha256, sha256_hex(big));
  auto empty = hash_file(dir.path() / "empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (FileDigest{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
}

TEST(HashFile, ErrorsAreTheSystemsText) {
  TempDir dir;
  auto missing = hash_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = hash_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  auto pipe = hash_file(dir.path() / "pipe");  // must not wait for a writer
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "not a regular file");
}

// ---- Verification

// A game folder on disk and the file list that describes it.
struct GameFolder {
  TempDir dir;
  fs::path root = dir.path() / "game" / "1.0.0";
  FileList list;

  void add(const std::string& key, const std::string& content) {
    write_file(root / key, content);
    list_only(key, content);
  }
  void list_only(const std::string& key, const std::string& content) {
    list[key] = FileEntry{key, content.size(), sha256_hex(content)};
  }
};

TEST(VerifyGameFolder, ExactFilesPassEvenWithEmptyFolders) {
  GameFolder game;
  game.add("zo_client", "client");
  game.add("bin/a.dll", "aaa");
  game.add("data/x.pak", "");
  game.add("data/deep/er/y.pak", "yyyy");
  fs::create_directories(game.root / "empty" / "tree" / "of" / "folders");
  fs::create_directories(game.root / "data" / "nothing");
  EXPECT_TRUE(verify_game_folder(game.root, game.list));
}

TEST(VerifyGameFolder, UnexpectedFileComesBeforeMissingFile) {
  GameFolder game;
  game.add("zo_client", "client");
  game.list_only("a/missing.txt", "m");
  write_file(game.root / "z" / "extra.txt", "e");
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unexpected file z/extra.txt");
  fs::remove(game.root / "z" / "extra.txt");
  result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "missing file a/missing.txt");
}

TEST(VerifyGameFolder, KeysCompareWithCase) {
  GameFolder game;
  game.add("zo_client", "client");
  game.list_only("data/x.pak", "x");
  write_file(game.root / "Data" / "x.pak", "x");
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unexpected file Data/x.pak");
}

TEST(VerifyGameFolder, ContentMustMatchSizeAndDigest) {
  GameFolder game;
  game.add("zo_client", "client");
  game.add("a.txt", "12345");
  write_file(game.root / "a.txt", "12346");  // same size, other digest
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "a.txt differs from the file list");
  write_file(game.root / "a.txt", "123456");
  result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "a.txt differs from the file list");
}

TEST(VerifyGameFolder, ReportsTheFirstFailureInKeyOrder) {
  // Many entries hashed on several threads; the failure named is the first in key order.
  GameFolder game;
  game.add("zo_client", "client");
  for (int i = 0; i < 200; ++i) game.add(fmt::format("f/{:03}", i), std::string(5000 + i, 'a'));
  write_file(game.root / "f" / "150", "changed");
  fs::remove(game.root / "f" / "120");
  write_file(game.root / "f" / "077", std::string(5077, 'b'));
  for (int round = 0; round < 5; ++round) {
    auto result = verify_game_folder(game.root, game.list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "f/077 differs from the file list");
  }
  write_file(game.root / "f" / "077", std::string(5077, 'a'));
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "missing file f/120");
}

TEST(VerifyGameFolder, AFileThatCannotBeReadIsNamedByItsKey) {
  GameFolder game;
  game.add("zo_client", "client");
  game.list_only("pipe", "");
  ASSERT_EQ(::mkfifo((game.root / "pipe").c_str(), 0600), 0);
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "pipe: not a regular file");
}

TEST(VerifyGameFolder, LinksAnywhereAreRefusedEvenWhenTheyWouldMatch) {
  struct Case {
    std::string link;    // relative to the version folder
    std::string target;  // what it points to
    bool folder;
  };
  const Case cases[] = {
      {"a.txt", "real.txt", false},
      {"sub/deeper/a.txt", "../../real.txt", false},
      {"linked", "sub", true},
      {"dangling", "nowhere", false},
  };
  for (const Case& c : cases) {
    GameFolder game;
    game.add("zo_client", "client");
    game.add("real.txt", "same");
    game.add("sub/deeper/keep.txt", "k");
    if (!c.folder) game.list_only(c.link, "same");
    fs::create_directories((game.root / c.link).parent_path());
    fs::create_symlink(c.target, game.root / c.link);
    auto result = verify_game_folder(game.root, game.list);
    ASSERT_FALSE(result) << c.link;
    EXPECT_EQ(result.error(), "link in the game folder: " + (game.root / c.link).string());
  }
}

TEST(VerifyGameFolder, TheVersionFolderItselfMayBeALink) {
  GameFolder game;
  game.add("zo_client", "client");
  fs::path alias = game.dir.path() / "alias";
  fs::create_directory_symlink(game.root, alias);
  EXPECT_TRUE(verify_game_folder(alias, game.list));
}

TEST(VerifyGameFolder, AMissingVersionFolderNamesItsPath) {
  GameFolder game;
  game.list_only("zo_client", "client");
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), game.root.string() + ": No such file or directory (os error 2)");
}

// A bind mount made for one test and undone at its end.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    auto run = test::run_program({"/bin/mount", "--bind", source.string(), target.string()});
    mounted_ = run.exit_code == 0;
  }
  ~BindMount() {
    if (mounted_) (void)test::run_program({"/bin/umount", target_.string()});
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path target_;
  bool mounted_ = false;
};

TEST(VerifyGameFolder, MountPointsCountAsLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (bool file : {false, true}) {
    GameFolder game;
    game.add("zo_client", "client");
    game.add("data/x.pak", "x");
    fs::path source = game.dir.path() / "elsewhere";
    fs::path target = game.root / "data" / (file ? "y.pak" : "mounted");
    if (file) {
      write_file(source, "y");
      write_file(target, "y");
      game.list_only("data/y.pak", "y");
    } else {
      fs::create_directories(source);
      fs::create_directories(target);
    }
    BindMount mount(source, target);
    if (!mount.mounted()) GTEST_SKIP() << "mount --bind is not available here";
    auto result = verify_game_folder(game.root, game.list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "link in the game folder: " + target.string());
  }
}

TEST(CollectGameFiles, KeysAreRelativeToTheRoot) {
  TempDir dir;
  write_file(dir.path() / "a" / "b" / "c.txt", "");
  write_file(dir.path() / "a" / "d.txt", "");
  write_file(dir.path() / "top", "");
  write_file(dir.path() / "a" / "b\xff.bin", "");
  std::vector<std::string> all;
  ASSERT_TRUE(collect_game_files(dir.path(), dir.path(), all));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a/b/c.txt", "a/b\uFFFD.bin", "a/d.txt", "top"}));
  std::vector<std::string> below;
  ASSERT_TRUE(collect_game_files(dir.path() / "a" / "b", dir.path(), below));
  EXPECT_EQ(below, (std::vector<std::string>{"a/b/c.txt"}));
}

}  // namespace
}  // namespace qlm
