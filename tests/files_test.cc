// The path rules, keys, lower-casing, digests and the verification of game folders.
#include "zo_launcher/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "tests/support/archives.h"
#include "zo_launcher/fetch.h"
#include "tests/support/https_server.h"
#include "tests/support/mounts.h"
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
  // Backslashes become separators, "." parts, doubled separators and a trailing separator go away;
  // names that only resemble device names, leading dots and non-ASCII names pass unchanged.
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
  // The result is an expected holding an optional path: both must be full here, and the path must
  // be relative.
  for (const Case& c : cases) {
    auto path = normalize_list_path(c.text);
    ASSERT_TRUE(path) << c.text << ": " << path.error();
    ASSERT_TRUE(path->has_value()) << c.text;
    EXPECT_EQ(path_key(**path), c.key) << c.text;
    EXPECT_FALSE((*path)->has_root_path());
  }
}

TEST(NormalizeListPath, NothingLeftGivesNothing) {
  // Each text reduces to no parts at all, which is a success holding an empty optional rather than
  // an error.
  for (std::string_view text : {".", "./", "", ".//", ".\\.\\", "././/."}) {
    auto path = normalize_list_path(text);
    ASSERT_TRUE(path) << text;
    EXPECT_FALSE(path->has_value()) << text;
  }
}

TEST(NormalizeListPath, UnsafePathsAreRefusedWithTheTextAsGiven) {
  // Refused: roots, drives and shares, "..", a trailing dot or space, device names in any case and
  // with any extension (even after a space, tab or U+3000), control characters including C1 and
  // DEL, and the characters <>|?*" and newline.
  const std::string_view cases[] = {
      "/x", "\\x", "\\\\server\\share\\x", "C:x", "c:\\x", "a/../b", "..", "x.", "x ",
      "dir./x", "con.txt", "Con.Tar.gz", "sub/nul", "lpt9.log", "CON .txt", "aux", "PRN",
      "COM1", "com9.x", "AUX\t.x", "NUL\u3000", "a\tb", "a\u0085b", "a\u009fb", "a\x7f",
      "a<b", "a>b", "a|b", "a?b", "a*b", "a\"b", "ok/x\ny",
  };
  for (std::string_view text : cases) {
    auto path = normalize_list_path(text);
    ASSERT_FALSE(path) << text;
    // The error repeats the text exactly as given, not its normalised form.
    EXPECT_EQ(path.error(), fmt::format("unsafe path {}", text));
  }
  // Built with its length so the NUL stays inside; a string_view made from the plain literal would
  // end at the NUL.
  std::string with_nul("a\0b", 3);
  auto path = normalize_list_path(with_nul);
  ASSERT_FALSE(path);
  // The NUL byte appears as is in the error text.
  EXPECT_EQ(path.error(), "unsafe path " + with_nul);
}

TEST(PathKey, InvalidUtf8BecomesReplacementCharacters) {
  // Parts are joined with '/', and the stray 0x81 byte becomes U+FFFD while the bytes around it
  // stay.
  EXPECT_EQ(path_key(fs::path("a") / "b\x81" "c" / "d"), "a/b\uFFFDc/d");
  EXPECT_EQ(path_key(fs::path("x\xE2\x82")), "x\uFFFD");  // a cut-off sequence is one
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each maximal piece that could begin a valid sequence is one U+FFFD (E2 82 or F0 9F 98); bytes
  // that can never continue one, such as surrogate, overlong or out-of-range forms, are one each.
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
  // Plain ASCII only loses its capitals; underscores and dots stay.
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

// ---- File lists

constexpr std::string_view kExe = "zo_client.exe";
// A lower-case hex string of the right length, so parsing accepts it; it is the digest of no
// particular content.
const std::string kDigest(64, 'a');

// A file-list document with the given paths, each of size 1 and digest kDigest unless given.
std::string list_json(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Values are pasted in without escaping, so a path must already be valid JSON text: the C++
  // literal "a\\\\b.txt" is a\\b.txt in the document and a\b.txt once parsed.
  std::string json = R"({"files": [)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A comma goes before every entry but the first; {{ and }} are literal braces in fmt.
    json += fmt::format(R"({}{{"path": "{}", "size": 1, "sha256": "{}"}})", i ? "," : "",
                        entries[i].first, entries[i].second);
  }
  return json + "]}";
}

std::string list_of_paths(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& path : paths) entries.emplace_back(path, kDigest);
  return list_json(entries);
}

TEST(ParseFileList, KeysAreNormalisedAndEntriesKeptAsRead) {
  // Entries may be objects or three-item arrays of path, size and digest; unknown fields such as
  // "extra" are ignored.
  const std::string doc =
      R"({"files": [{"path": ".\\bin\\x.dll", "size": 0, "sha256": ")" + kDigest +
      R"("}, {"path": "zo_client.exe", "size": 18446744073709551615, "sha256": ")" + kDigest +
      R"("}, ["Zed/b", 7, ")" + kDigest + R"("], {"path": "café", "size": 1, "sha256": ")" +
      kDigest + R"(", "extra": true}]})";
  auto list = parse_file_list(doc, kExe);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *list) keys.push_back(key);
  // Keys come back sorted by bytes, so "Zed/b" leads because 'Z' sorts before 'b'; keys are
  // normalised but keep their case.
  EXPECT_EQ(keys, (std::vector<std::string>{"Zed/b", "bin/x.dll", "café", "zo_client.exe"}));
  // The entry keeps the path exactly as written, backslashes and leading dot included.
  EXPECT_EQ(list->at("bin/x.dll"), (FileEntry{".\\bin\\x.dll", 0, kDigest}));
  // The largest 64-bit size is read without loss.
  EXPECT_EQ(list->at("zo_client.exe").size, 18446744073709551615ull);
}

TEST(ParseFileList, RefusesWithTheFirstFailure) {
  struct Case {
    std::string document;
    std::string error;
  };
  // Upper-case hex digits are refused, so list digests must be lower-case.
  const std::string upper(64, 'A');
  // The exe must be listed at the top level in exactly its given case. Collisions compare
  // lower-cased keys and name the later entry as written; a file-folder clash names the folder as
  // spelled by the entry that used it as one. The path is checked before the digest, as con.txt
  // shows.
  const Case cases[] = {
      {list_of_paths({}), "the file list has no zo_client.exe"},
      {list_of_paths({"bin/zo_client.exe"}), "the file list has no zo_client.exe"},
      {list_of_paths({"ZO_CLIENT.EXE"}), "the file list has no zo_client.exe"},
      {list_of_paths({"zo_client.exe", "ZO_CLIENT.EXE"}),
       "duplicate or case-colliding path ZO_CLIENT.EXE"},
      {list_of_paths({"zo_client.exe", "a\\\\b.txt", "a/b.txt"}),
       "duplicate or case-colliding path a/b.txt"},
      {list_of_paths({"zo_client.exe", "data", "Data/x.pak"}), "Data is both a file and a folder"},
      {list_of_paths({"zo_client.exe", "a/b/c", "A/B"}), "a/b is both a file and a folder"},
      {list_of_paths({"zo_client.exe", "."}), "empty path in file list"},
      {list_of_paths({"zo_client.exe", "./"}), "empty path in file list"},
      {list_of_paths({"zo_client.exe", ""}), "empty path in file list"},
      {list_of_paths({"zo_client.exe", "../x"}), "unsafe path ../x"},
      {list_json({{"zo_client.exe", kDigest}, {"x", upper}}), "bad sha256 for x"},
      {list_json({{"zo_client.exe", kDigest}, {"x", std::string(63, 'a')}}), "bad sha256 for x"},
      {list_json({{"zo_client.exe", kDigest}, {"x", std::string(65, 'a')}}), "bad sha256 for x"},
      {list_json({{"zo_client.exe", kDigest}, {"x", std::string(63, 'a') + "g"}}),
       "bad sha256 for x"},
      {list_json({{"zo_client.exe", kDigest}, {"con.txt", upper}}), "unsafe path con.txt"},
      // Full lower-casing: a final capital sigma becomes a final sigma, the Kelvin sign a k.
      {list_of_paths({"zo_client.exe", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"}),
       "duplicate or case-colliding path οδος"},
      {list_of_paths({"zo_client.exe", "k.txt", "\u212a.txt"}),
       "duplicate or case-colliding path K.txt"},
  };
  for (const Case& c : cases) {
    auto list = parse_file_list(c.document, kExe);
    ASSERT_FALSE(list) << c.document;
    EXPECT_EQ(list.error(), c.error) << c.document;
  }
}

TEST(ParseFileList, CaseRulesAreNotCaseFolding) {
  // Lower-cased, these stay apart: a medial sigma is not a final one, dotted I is i + dot.
  for (const auto& pair : std::vector<std::vector<std::string>>{
           {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},
           {"\u0130.txt", "i.txt"},
           {"stra\u00dfe", "strasse"}}) {
    // Each pair differs after lower-casing, so both entries are kept and parsing succeeds.
    auto list = parse_file_list(list_of_paths({"zo_client.exe", pair[0], pair[1]}), kExe);
    EXPECT_TRUE(list) << pair[0] << ": " << list.error();
  }
}

TEST(ParseFileList, SizeLimitAndReaderErrors) {
  std::string doc = list_of_paths({"zo_client.exe"});
  // Spaces pad the document to exactly the limit; trailing whitespace keeps it valid JSON, so only
  // its size can decide.
  doc.resize(kMaxFileListBytes, ' ');
  EXPECT_TRUE(parse_file_list(doc, kExe));
  doc.push_back(' ');
  auto list = parse_file_list(doc, kExe);
  ASSERT_FALSE(list);
  // 4194305 is the limit plus one: the message gives the document's actual length.
  EXPECT_EQ(list.error(), "file list too large (4194305 bytes)");

  // A wrong type, a missing key, broken JSON and an entry lacking fields all come back with the
  // reader's prefix.
  for (std::string bad : {R"({"files": 3})", R"({"file": []})", "[", R"({"files": [{"path": "x"}]})"}) {
    auto parsed = parse_file_list(bad, kExe);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().starts_with("file list: ")) << parsed.error();
  }
}

TEST(FetchFileList, ChecksTheDigestOfTheBody) {
  TempDir www;
  const test::GameFiles files = {{"zo_client", "c"}, {"data/x.pak", "x"}};
  const std::string doc = test::file_list_json(files);
  write_file(www.path() / "files.json", doc);
  write_file(www.path() / "big.json", std::string(kMaxFileListBytes + 1, ' '));
  test::HttpsServer server(www.path());
  auto client = test::make_test_client();
  const std::string digest = test::sha256_hex(doc);

  // The exe name is passed in; here it is zo_client, matching the served list.
  auto list = fetch_file_list(*client, server.url("/files.json"), digest, "zo_client");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, test::file_list_of(files));

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The expected digest is compared exactly, so upper case fails; the message shows the computed
  // lower-case digest.
  list = fetch_file_list(*client, server.url("/files.json"), upper, "zo_client");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            fmt::format("file list checksum mismatch: expected {}, got {}", upper, digest));

  // The digest matches, so the failure comes from the exe check that follows it.
  list = fetch_file_list(*client, server.url("/files.json"), digest, "zo_client.exe");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "the file list has no zo_client.exe");

  // Download failures come back as get_to_memory gives them.
  auto missing = fetch_file_list(*client, server.url("/nope.json"), digest, "zo_client");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), get_to_memory(*client, server.url("/nope.json"), 1).error());
  EXPECT_TRUE(missing.error().starts_with(server.url("/nope.json") + ": server answered 404"));

  // big.json fails while downloading, with the limit set to kMaxFileListBytes, and the error is
  // get_to_memory's own form.
  auto big = fetch_file_list(*client, server.url("/big.json"), digest, "zo_client");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), fmt::format("{}: more than {} bytes", server.url("/big.json"),
                                     kMaxFileListBytes));
}

TEST(VerifyInstalledGame, ChecksTheVersionFolderAgainstTheManifestsList) {
  TempDir www, data;
  const test::GameFiles files = {{"zo_client", "client"}, {"bin/a.so", "aaa"}};
  const std::string doc = test::file_list_json(files);
  write_file(www.path() / "files.json", doc);
  test::HttpsServer server(www.path());
  auto client = test::make_test_client();
  LauncherSettings settings;
  settings.data_dir = data.path();
  // The installed files go under version_dir for the data folder and the manifest's version.
  test::write_game_files(version_dir(data.path(), "1.2.3"), files);

  Manifest manifest;
  manifest.version = "1.2.3";
  // Asset is built positionally; its last two fields are the file-list URL and that list's digest.
  Asset asset{server.url("/game.zip"), 10, kDigest, server.url("/files.json"), test::sha256_hex(doc)};
  manifest.platforms["linux-x86_64"] = asset;
  EXPECT_TRUE(verify_installed_game(settings, *client, manifest, "linux-x86_64"));

  // Same size, different content: only the digest tells them apart.
  write_file(version_dir(data.path(), "1.2.3") / "bin" / "a.so", "aab");
  auto result = verify_installed_game(settings, *client, manifest, "linux-x86_64");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "bin/a.so differs from the file list");

  // A platform that has no asset in the manifest gives its own error.
  result = verify_installed_game(settings, *client, manifest, "windows-x86_64");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no download for windows-x86_64");

  // Lacking either the list's digest or its URL gives the same message.
  manifest.platforms["linux-x86_64"].files_sha256.reset();
  result = verify_installed_game(settings, *client, manifest, "linux-x86_64");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the manifest has no file list");
  manifest.platforms["linux-x86_64"] = asset;
  manifest.platforms["linux-x86_64"].files_url.reset();
  result = verify_installed_game(settings, *client, manifest, "linux-x86_64");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the manifest has no file list");

  manifest.platforms["linux-x86_64"] = asset;
  manifest.version = "9.9.9";  // not installed
  result = verify_installed_game(settings, *client, manifest, "linux-x86_64");
  ASSERT_FALSE(result);
  // The error names the missing version folder and the OS text.
  EXPECT_EQ(result.error(), version_dir(data.path(), "9.9.9").string() +
                                ": No such file or directory (os error 2)");
}

// ---- Digests

TEST(HexLower, TwoLowercaseDigitsPerByte) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  // Each byte gives two digits, zero-padded, in lower case.
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower({}), "");
  std::string text = "x";
  // append_hex_lower adds to the text it is given instead of replacing it.
  append_hex_lower(bytes, text);
  EXPECT_EQ(text, "x00abff");
}

using test::sha256_hex;

TEST(HashFile, GivesSizeAndDigestOfTheContent) {
  TempDir dir;
  const std::string big(3 * 1024 * 1024 + 17, 'q');  // several reads of the buffer
  write_file(dir.path() / "big", big);
  write_file(dir.path() / "empty", "");
  // The size comes from the bytes read, and the last read is partial.
  auto digest = hash_file(dir.path() / "big");
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->size, big.size());
  EXPECT_EQ(digest->sha256, sha256_hex(big));
  auto empty = hash_file(dir.path() / "empty");
  ASSERT_TRUE(empty) << empty.error();
  // The digest of zero bytes is the SHA-256 of empty input.
  EXPECT_EQ(*empty, (FileDigest{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
}

TEST(HashFile, ErrorsAreTheSystemsText) {
  TempDir dir;
  auto missing = hash_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  // Errors carry the OS text and number without the path; verify_game_folder adds the key in
  // front.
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
  // dir is declared before root, so it is built first; root's initializer reads dir.path().
  TempDir dir;
  fs::path root = dir.path() / "game" / "1.0.0";
  FileList list;

  // Writes the file and lists it with its true size and digest.
  void add(const std::string& key, const std::string& content) {
    write_file(root / key, content);
    list_only(key, content);
  }
  // Lists a file without writing it, for files that are missing or made in some other way.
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
  // Empty folders, even nested ones, are not entries, and verification ignores them.
  fs::create_directories(game.root / "empty" / "tree" / "of" / "folders");
  fs::create_directories(game.root / "data" / "nothing");
  EXPECT_TRUE(verify_game_folder(game.root, game.list));
}

TEST(VerifyGameFolder, UnexpectedFileComesBeforeMissingFile) {
  GameFolder game;
  game.add("zo_client", "client");
  game.list_only("a/missing.txt", "m");
  write_file(game.root / "z" / "extra.txt", "e");
  // "a/missing.txt" sorts before "z/extra.txt", yet the extra file is named first: the search for
  // unlisted files runs before the missing check.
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
  // On disk the folder is "Data", so the listed "data/x.pak" is not found: keys compare with case.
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
  // A size change alone is reported with the same message.
  write_file(game.root / "a.txt", "123456");
  result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "a.txt differs from the file list");
}

TEST(VerifyGameFolder, ReportsTheFirstFailureInKeyOrder) {
  // Many entries hashed on several threads; the failure named is the first in key order.
  GameFolder game;
  game.add("zo_client", "client");
  // {:03} zero-pads to three digits, so key order matches number order from f/000 to f/199.
  for (int i = 0; i < 200; ++i) game.add(fmt::format("f/{:03}", i), std::string(5000 + i, 'a'));
  // Three faults: f/150 shrinks to 7 bytes, f/120 goes missing, f/077 keeps its size with other
  // bytes; f/077 comes first in key order.
  write_file(game.root / "f" / "150", "changed");
  fs::remove(game.root / "f" / "120");
  write_file(game.root / "f" / "077", std::string(5077, 'b'));
  // Repeated because thread timing changes between runs, while the reported failure must stay the
  // same.
  for (int round = 0; round < 5; ++round) {
    auto result = verify_game_folder(game.root, game.list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "f/077 differs from the file list");
  }
  write_file(game.root / "f" / "077", std::string(5077, 'a'));
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  // With f/077 fixed, the missing f/120 is named before f/150, so missing and changed files share
  // one key order.
  EXPECT_EQ(result.error(), "missing file f/120");
}

TEST(VerifyGameFolder, AFileThatCannotBeReadIsNamedByItsKey) {
  GameFolder game;
  game.add("zo_client", "client");
  game.list_only("pipe", "");
  ASSERT_EQ(::mkfifo((game.root / "pipe").c_str(), 0600), 0);
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  // The key, then hash_file's own text for a non-regular file.
  EXPECT_EQ(result.error(), "pipe: not a regular file");
}

TEST(VerifyGameFolder, LinksAnywhereAreRefusedEvenWhenTheyWouldMatch) {
  struct Case {
    std::string link;    // relative to the version folder
    std::string target;  // what it points to
    bool folder;
  };
  // A file link, a deeper link reaching up, a folder link and a dangling link.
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
    // The linked file is listed with the content of real.txt, so only the link itself can make the
    // check fail; the folder link stays unlisted.
    if (!c.folder) game.list_only(c.link, "same");
    fs::create_directories((game.root / c.link).parent_path());
    // A relative target is resolved from the link's folder: "../../real.txt" from sub/deeper
    // reaches the root's real.txt.
    fs::create_symlink(c.target, game.root / c.link);
    auto result = verify_game_folder(game.root, game.list);
    ASSERT_FALSE(result) << c.link;
    // The error names the link's full path, not its key.
    EXPECT_EQ(result.error(), "link in the game folder: " + (game.root / c.link).string());
  }
}

TEST(VerifyGameFolder, TheVersionFolderItselfMayBeALink) {
  GameFolder game;
  game.add("zo_client", "client");
  fs::path alias = game.dir.path() / "alias";
  fs::create_directory_symlink(game.root, alias);
  // Only what lies below the version folder is checked, so a link as the folder itself passes.
  EXPECT_TRUE(verify_game_folder(alias, game.list));
}

TEST(VerifyGameFolder, AMissingVersionFolderNamesItsPath) {
  GameFolder game;
  game.list_only("zo_client", "client");
  auto result = verify_game_folder(game.root, game.list);
  ASSERT_FALSE(result);
  // The error is the folder's path with the OS text.
  EXPECT_EQ(result.error(), game.root.string() + ": No such file or directory (os error 2)");
}

// Links and mount points are refused wherever the game folder lives: on an ordinary file system,
// and on an overlay whose plain files report other devices than their folders (which makes no
// file a mount point).
TEST(VerifyGameFolder, LinksAndMountPointsAreRefusedAlsoOnAnOverlay) {
  // Skips with the reason when mounting cannot be done in this environment.
  if (auto why = test::mounting_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (bool on_overlay : {false, true}) {
    TempDir dir;
    const fs::path base = dir.path() / "base";
    fs::create_directories(base);
    std::optional<test::OverlayFolder> overlay;
    if (on_overlay) {
      // Mounts an overlay over base, so the same checks run a second time on an overlay.
      overlay.emplace(base);
      if (!overlay->mounted()) GTEST_SKIP() << "overlay mounts are not permitted here: " << overlay->error();
    }
    const std::string where = on_overlay ? "on an overlay" : "on a plain folder";
    const fs::path root = base / "game" / "1.0.0";
    FileList list;
    // The same bookkeeping as GameFolder::add, but rooted in this round's folder.
    auto add = [&](const std::string& key, const std::string& content) {
      write_file(root / key, content);
      list[key] = FileEntry{key, content.size(), sha256_hex(content)};
    };
    add("zo_client", "client");
    add("data/x.pak", "x");
    add("data/y.pak", "y");
    ASSERT_TRUE(verify_game_folder(root, list)) << where;

    // A symbolic link, then a bind-mounted folder and a bind-mounted file, each alone.
    const fs::path elsewhere = dir.path() / "elsewhere";
    // elsewhere/y.pak has the listed content of data/y.pak, so only the link or mount itself can
    // fail.
    write_file(elsewhere / "y.pak", "y");
    fs::create_symlink(elsewhere / "y.pak", root / "data" / "link.pak");
    auto result = verify_game_folder(root, list);
    ASSERT_FALSE(result) << where;
    EXPECT_EQ(result.error(), "link in the game folder: " + (root / "data" / "link.pak").string()) << where;
    // Removed so that the mounts are tested each alone.
    fs::remove(root / "data" / "link.pak");

    fs::create_directories(root / "data" / "mounted");
    {
      // A bind mount is undone when its scope ends, before the mount point is removed below.
      auto mount = test::ScopedMount::bind(elsewhere, root / "data" / "mounted");
      if (!mount.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << mount.error();
      result = verify_game_folder(root, list);
      ASSERT_FALSE(result) << where;
      // A mounted folder is reported with the same message as a link.
      EXPECT_EQ(result.error(), "link in the game folder: " + (root / "data" / "mounted").string()) << where;
    }
    fs::remove(root / "data" / "mounted");
    {
      // Binding a file over a listed file whose content matches is still refused.
      auto mount = test::ScopedMount::bind(elsewhere / "y.pak", root / "data" / "y.pak");
      if (!mount.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << mount.error();
      result = verify_game_folder(root, list);
      ASSERT_FALSE(result) << where;
      EXPECT_EQ(result.error(), "link in the game folder: " + (root / "data" / "y.pak").string()) << where;
    }
    // With the mounts gone the same folder passes again.
    EXPECT_TRUE(verify_game_folder(root, list)) << where << ": once unmounted";
  }
}

TEST(CollectGameFiles, KeysAreRelativeToTheRoot) {
  TempDir dir;
  write_file(dir.path() / "a" / "b" / "c.txt", "");
  write_file(dir.path() / "a" / "d.txt", "");
  write_file(dir.path() / "top", "");
  // The 0xFF byte is invalid UTF-8 and turns into U+FFFD in the key.
  write_file(dir.path() / "a" / "b\xff.bin", "");
  std::vector<std::string> all;
  ASSERT_TRUE(collect_game_files(dir.path(), dir.path(), all));
  // Sorted first, so the test does not rely on the order of the walk.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a/b/c.txt", "a/b\uFFFD.bin", "a/d.txt", "top"}));
  std::vector<std::string> below;
  // Walking only a/b still makes keys relative to the root passed second.
  ASSERT_TRUE(collect_game_files(dir.path() / "a" / "b", dir.path(), below));
  EXPECT_EQ(below, (std::vector<std::string>{"a/b/c.txt"}));
}

}  // namespace
}  // namespace qlm
