// Archive extraction: real archives from zip, GNU tar and bsdtar, and crafted hostile ones.
#include "zo_launcher/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/archives.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::GameFiles;
using test::TarItem;
using test::ZipItem;

// The kind comes only from the path part of the address: the query and the fragment are cut off
// first, and the suffix is compared without regard to case. So "Game.ZIP?sig=1" is a zip, while
// "y?f=game.zip" is refused because ".zip" sits in the query. A plain ".tar" or a ".zip.part"
// suffix is unknown too, and each refusal must carry the whole address in its text.
TEST(ArchiveKindFromUrl, LooksAtThePathBeforeQueryAndFragment) {
  struct Case {
    std::string_view url;
    std::optional<ArchiveKind> kind;
  };
  const Case cases[] = {
      {"https://h.example/v/Game.ZIP?sig=1", ArchiveKind::Zip},
      {"https://h.example/v/game.zip", ArchiveKind::Zip},
      {"https://h.example/v/game.TGZ#a", ArchiveKind::TarGz},
      {"https://h.example/v/game.tar.gz", ArchiveKind::TarGz},
      {"https://h.example/v/GAME.Tar.Gz?x=1#y", ArchiveKind::TarGz},
      {"https://h.example/v/game.tar", std::nullopt},
      {"https://h.example/v/game.zip.part", std::nullopt},
      {"https://h.example/v/y?f=game.zip", std::nullopt},
      {"https://h.example/v/y#game.tgz", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = archive_kind_from_url(c.url);
    if (c.kind) {
      ASSERT_TRUE(kind) << c.url;
      EXPECT_EQ(*kind, *c.kind) << c.url;
    } else {
      ASSERT_FALSE(kind) << c.url;
      EXPECT_EQ(kind.error(), fmt::format("unknown archive type: {}", c.url));
    }
  }
}

// Each test gets a fresh temporary folder. Archives are written directly inside it, and everything
// is extracted below "game/1.0.0.staging", so after any test the top of the folder should hold
// nothing but the archives and "game".
class Extraction : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The staging folder is not created here: extraction creates it, as the empty-zip test shows by
  // finding it present and empty.
  fs::path staging = dir.path() / "game" / "1.0.0.staging";

  fs::path archive(std::string_view name) const { return dir.path() / name; }

  // Picks the archive kind from the file name with the same rules used for download addresses. A
  // name with no known suffix fails before extract_archive is called.
  Status extract(const fs::path& path, const FileList& list) const {
    auto kind = archive_kind_from_url(path.string());
    if (!kind) return fail(kind.error());
    return extract_archive(path, *kind, staging, list);
  }

  // Reads a staged file by its list key; keys use "/" whatever the source archive used.
  std::string staged(const std::string& key) const { return test::read_file(staging / key); }

  // Uses lstat so a symbolic link is reported as a link and not as its target. This is how the
  // link test proves the link was replaced by a regular file. A failed lstat records a test
  // failure and returns the zeroed mode.
  unsigned mode_of(const std::string& key) const {
    struct stat info {};
    EXPECT_EQ(::lstat((staging / key).c_str(), &info), 0) << key;
    return info.st_mode;
  }
};

// The sample game covers an executable script, a 200000-byte file, an empty file, a four-level
// deep path and non-ASCII names in both folder and file, so every real tool has to handle each of
// these.
const GameFiles kGame = {
    {"zo_client", "#!/bin/sh\necho client\n"},
    {"bin/a.dll", std::string(200'000, 'a')},
    {"data/x.pak", "x pak"},
    {"data/empty.pak", ""},
    {"data/deep/er/still/y.pak", "yyyy"},
    {"caf\u00e9/\u65e5\u672c.txt", "unicode"},
};

// Passes only if the tree under root matches the file list built from files; the error text
// explains any mismatch.
void expect_tree_equals(const fs::path& root, const GameFiles& files) {
  auto verified = verify_game_folder(root, test::file_list_of(files));
  EXPECT_TRUE(verified) << verified.error();
}

// The same source tree is packed by zip, GNU tar and bsdtar, then unpacked and compared. Modes are
// normalised: the executable script stays 0755, the 0600 file comes out 0644 and a default file is
// 0644.
TEST_F(Extraction, RealToolArchivesUnpackToTheListedFiles) {
  struct Tool {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& out)> make;
  };
  // Each tool writes to a name whose suffix selects the reader: ".zip", ".tar.gz" and ".tgz".
  const Tool tools[] = {
      {"game.zip", [](auto& f, auto& o) { test::zip_folder(f, o); }},
      {"gnu.tar.gz", [](auto& f, auto& o) { test::tar_gz_folder(f, o, test::TarTool::GnuTar); }},
      {"bsd.tgz", [](auto& f, auto& o) { test::tar_gz_folder(f, o, test::TarTool::BsdTar); }},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    test::TempDir source;
    test::write_game_files(source.path(), kGame);
    fs::permissions(source.path() / "zo_client", static_cast<fs::perms>(0755));
    fs::permissions(source.path() / "data/x.pak", static_cast<fs::perms>(0600));
    // An empty folder with no files below it; its entry in the archive must not create anything in
    // staging.
    fs::create_directories(source.path() / "empty" / "folder");
    test::TempDir out;
    const fs::path path = out.path() / tool.name;
    tool.make(source.path(), path);
    // Staging is cleared between tools so leftovers from the previous archive cannot make the
    // comparison pass.
    fs::remove_all(staging);
    auto result = extract(path, test::file_list_of(kGame));
    ASSERT_TRUE(result) << result.error();
    expect_tree_equals(staging, kGame);
    EXPECT_EQ(mode_of("zo_client") & 07777, 0755u);
    EXPECT_EQ(mode_of("bin/a.dll") & 07777, 0644u);
    EXPECT_EQ(mode_of("data/x.pak") & 07777, 0644u);
    EXPECT_FALSE(fs::exists(staging / "empty")) << "folder entries are not written";
  }
}

TEST_F(Extraction, LongNamesFromGnuTarAndBsdtar) {
  // The path is 60 + 1 + 70 + 1 + 94 = 226 bytes, far beyond the 100-byte name field of a tar
  // header, so each tar tool must encode it in its own long-name form.
  const std::string deep = std::string(60, 'd') + "/" + std::string(70, 'e') + "/" +
                           std::string(90, 'f') + ".pak";
  const GameFiles files = {{"zo_client", "c"}, {deep, "long"}};
  for (auto tool : {test::TarTool::GnuTar, test::TarTool::BsdTar}) {
    test::TempDir source;
    test::write_game_files(source.path(), files);
    const fs::path path = archive("long.tar.gz");
    test::tar_gz_folder(source.path(), path, tool);
    fs::remove_all(staging);
    auto result = extract(path, test::file_list_of(files));
    ASSERT_TRUE(result) << result.error();
    expect_tree_equals(staging, files);
  }
}

TEST_F(Extraction, AllFilesAreWrittenWithExactModes) {
  // The umask does not change the modes; set-id and sticky bits never reach the disk.
  const mode_t old_umask = ::umask(077);
  // Modes are 04755 (set-user-id plus execute), 0600 and 0610. Any execute bit yields 0755 and no
  // execute bit yields 0644, so 0610 becomes 0755 and the set-user-id bit is dropped.
  test::write_tar_gz(archive("m.tar.gz"), {
                                              {.name = "zo_client", .content = "c", .mode = 04755},
                                              {.name = "plain", .content = "p", .mode = 0600},
                                              {.name = "group_x", .content = "g", .mode = 0610},
                                          });
  auto result = extract(archive("m.tar.gz"),
                        test::file_list_of({{"zo_client", "c"}, {"plain", "p"}, {"group_x", "g"}}));
  ::umask(old_umask);
  // The umask was put back before this first assertion, so a failing check cannot leave 077 in
  // force for the tests that follow.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(mode_of("zo_client") & 07777, 0755u);
  EXPECT_EQ(mode_of("plain") & 07777, 0644u);
  EXPECT_EQ(mode_of("group_x") & 07777, 0755u);
}

// ---- Names and the path rules

TEST_F(Extraction, TarNamesGoThroughThePathRulesBeforeTheirType) {
  // Every name is checked against the path rules before the entry type is looked at. Even a
  // symlink entry is refused for its name, and the error quotes the name as it was written.
  struct Case {
    TarItem item;
    std::string error;
  };
  // The refused names cover a parent step, an absolute path, an escape through a folder, device
  // names in any folder and any case, a drive prefix, backslash separators, a parent step after a
  // name longer than 100 bytes, and a pax "path" record that overrides a harmless header name.
  const Case cases[] = {
      {{.name = "../x", .type = '2', .link = "/etc/passwd"}, "unsafe path ../x"},
      {{.name = "/etc/x", .content = "x"}, "unsafe path /etc/x"},
      {{.name = "a/../../x", .content = "x"}, "unsafe path a/../../x"},
      {{.name = "con.txt", .content = "x"}, "unsafe path con.txt"},
      {{.name = "sub/NUL", .content = "x"}, "unsafe path sub/NUL"},
      {{.name = "C:x", .content = "x"}, "unsafe path C:x"},
      {{.name = "a\\..\\x", .content = "x"}, "unsafe path a\\..\\x"},
      {{.name = std::string(120, 'a') + "/../x", .content = "x"},
       "unsafe path " + std::string(120, 'a') + "/../x"},
      {{.name = "ok", .content = "x", .pax = {{"path", "../pax"}}}, "unsafe path ../pax"},
  };
  for (const Case& c : cases) {
    test::write_tar_gz(archive("bad.tar.gz"), {c.item});
    auto result = extract(archive("bad.tar.gz"), test::file_list_of({{"zo_client", "c"}}));
    ASSERT_FALSE(result) << c.item.name;
    EXPECT_EQ(result.error(), c.error);
  }
  // No case may have written anything beside the staging folder, even before being refused.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST_F(Extraction, TarEntriesWithoutANameAreSkippedWhateverTheirType) {
  // Names that reduce to nothing after the "./" prefix is removed ("./" and ".") are skipped, even
  // when typed as a symlink to "/" or as a character device. A directory entry is skipped too, so
  // only data/x.pak is written.
  test::write_tar_gz(archive("dot.tar.gz"), {
                                                {.name = "./", .type = '2', .link = "/"},
                                                {.name = ".", .type = '3'},
                                                {.name = "data/", .type = '5'},
                                                {.name = "data/x.pak", .content = "x"},
                                            });
  auto result = extract(archive("dot.tar.gz"), test::file_list_of({{"data/x.pak", "x"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("data/x.pak"), "x");
}

TEST_F(Extraction, TarLinksDevicesAndOtherSpecialEntriesAreRefused) {
  struct Case {
    TarItem item;
  };
  // Symlink, hard link, character and block device, FIFO, GNU sparse, volume header, an unknown
  // type letter, and a regular entry marked sparse by a pax record. All give the same refusal even
  // though the list names lib/a.so.
  const std::vector<TarItem> cases = {
      {.name = "lib/a.so", .type = '2', .link = "b.so"},
      {.name = "lib/a.so", .type = '1', .link = "zo_client"},
      {.name = "lib/a.so", .type = '3'},
      {.name = "lib/a.so", .type = '4'},
      {.name = "lib/a.so", .type = '6'},
      {.name = "lib/a.so", .type = 'S', .content = "sparse"},
      {.name = "lib/a.so", .type = 'V'},
      {.name = "lib/a.so", .type = 'Z', .content = "unknown"},
      {.name = "lib/a.so", .content = "x", .pax = {{"GNU.sparse.major", "1"}}},
  };
  for (const TarItem& item : cases) {
    test::write_tar_gz(archive("special.tar.gz"), {item});
    auto result = extract(archive("special.tar.gz"),
                          test::file_list_of({{"zo_client", "c"}, {"lib/a.so", "x"}}));
    ASSERT_FALSE(result) << item.type;
    EXPECT_EQ(result.error(), "unsupported entry (links are not allowed): lib/a.so");
  }
}

TEST_F(Extraction, TarContiguousFilesAreWritten) {
  // Type '7' (contiguous) and type NUL (the old regular-file form) are both treated as regular
  // files and written.
  test::write_tar_gz(archive("c.tar.gz"), {{.name = "zo_client", .type = '7', .content = "c"},
                                           {.name = "old", .type = '\0', .content = "o"}});
  auto result = extract(archive("c.tar.gz"), test::file_list_of({{"zo_client", "c"}, {"old", "o"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("zo_client"), "c");
  EXPECT_EQ(staged("old"), "o");
}

// The type alone decides: a regular entry named like a folder is a file entry, which the list
// must name like any other.
TEST_F(Extraction, TarRegularEntriesAreFilesWhateverTheirName) {
  // With type '0' or NUL, "data/" is a file entry. The list does not name it, so extraction fails
  // on it before data/x.pak is reached.
  for (char type : {'0', '\0'}) {
    test::write_tar_gz(archive("slash.tar.gz"), {{.name = "data/", .type = type},
                                                 {.name = "data/x.pak", .content = "x"}});
    auto result = extract(archive("slash.tar.gz"), test::file_list_of({{"data/x.pak", "x"}}));
    ASSERT_FALSE(result) << int{type};
    EXPECT_EQ(result.error(), "unexpected file data/");
  }
}

// Keys are compared byte for byte: "Data/x.pak" does not match "data/x.pak" in either format, and
// the error keeps the archive's spelling.
TEST_F(Extraction, KeysCompareExactly) {
  test::write_tar_gz(archive("case.tar.gz"), {{.name = "Data/x.pak", .content = "x"}});
  auto result = extract(archive("case.tar.gz"), test::file_list_of({{"data/x.pak", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unexpected file Data/x.pak");

  test::write_zip(archive("case.zip"), {{.name = "Data/x.pak", .content = "x"}});
  result = extract(archive("case.zip"), test::file_list_of({{"data/x.pak", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unexpected file Data/x.pak");
}

// The byte 0xFF is not valid UTF-8 and becomes U+FFFD in the key. The first list lacks that key
// and is refused; the second names it, and the file is then staged under the replaced name.
TEST_F(Extraction, TarNamesWithInvalidUtf8GetReplacementCharacters) {
  test::write_tar_gz(archive("u.tar.gz"), {{.name = "x\xff.pak", .content = "x"}});
  auto result = extract(archive("u.tar.gz"), test::file_list_of({{"x.pak", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unexpected file x\uFFFD.pak");
  result = extract(archive("u.tar.gz"), test::file_list_of({{"x\uFFFD.pak", "x"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("x\uFFFD.pak"), "x");
}

TEST_F(Extraction, PaxNamesKeepTheirBytes) {
  // Written by Python's tarfile in pax form; the decomposed name must not be recomposed.
  const std::string nfd = "cafe\u0301/\u00fcber.txt";
  const fs::path path = archive("pax.tar.gz");
  // The archive is made by Python's tarfile in pax format so that the non-ASCII name travels in a
  // pax "path" record. The name and the output path come in through argv.
  auto run = test::run_program(
      {"/usr/bin/env", "python3", "-c",
       "import io,sys,tarfile\n"
       "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
       "  for name, data in ((sys.argv[2], b'n'), ('zo_client', b'c')):\n"
       "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n",
       path.string(), nfd});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto result = extract(path, test::file_list_of({{nfd, "n"}, {"zo_client", "c"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged(nfd), "n");
}

// A name that is valid UTF-8 is read as UTF-8; anything else is read as code page 437, whatever
// the UTF-8 flag says. Backslashes become "/" in the key.
TEST_F(Extraction, ZipNamesAreUtf8OrCodePage437WhateverTheFlag) {
  struct Case {
    std::string raw;
    std::uint16_t flags;
    std::string key;
  };
  // For example the byte 0x81 alone is not valid UTF-8, so it is read as code page 437 and gives
  // "ü" in "über.txt" even when the 0x0800 flag claims UTF-8.
  const Case cases[] = {
      {"\x81" "ber.txt", 0, "\u00fcber.txt"},
      {"\x81" "ber.txt", 0x0800, "\u00fcber.txt"},  // flagged as UTF-8, but it is not
      {"\xe9t\xe9.txt", 0, "\u0398t\u0398.txt"},
      {"\xc3\xbc" "ber.txt", 0, "\u00fcber.txt"},    // valid UTF-8 without the flag
      {"bin\\a.dll", 0, "bin/a.dll"},
  };
  // Staging is cleared for each case because every case writes a different key.
  for (const Case& c : cases) {
    fs::remove_all(staging);
    test::write_zip(archive("n.zip"), {{.name = c.raw, .content = "data", .flags = c.flags}});
    auto result = extract(archive("n.zip"), test::file_list_of({{c.key, "data"}}));
    ASSERT_TRUE(result) << c.key << ": " << result.error();
    EXPECT_EQ(staged(c.key), "data") << c.key;
  }
  // Error texts use the name as text, not the normalised path.
  test::write_zip(archive("n.zip"), {{.name = "sub\\\x81.txt", .content = "data"}});
  // The list lacks the entry, so the error shows the decoded name with its backslash still in
  // place, not the key with "/".
  auto result = extract(archive("n.zip"), test::file_list_of({{"zo_client", "c"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unexpected file sub\\\u00fc.txt");
}

TEST_F(Extraction, ZipUnsafeNamesAreRefused) {
  // Parent steps, absolute and drive paths, device names, a trailing dot and "|" are all refused,
  // and the error quotes the raw name.
  for (std::string name : {"../x", "/x", "C:\\x", "a/../../x", "LPT1.txt", "x.", "a|b"}) {
    test::write_zip(archive("bad.zip"), {{.name = name, .content = "x"}});
    auto result = extract(archive("bad.zip"), test::file_list_of({{"x", "x"}}));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "unsafe path " + name);
  }
}

TEST_F(Extraction, ZipFolderEntriesAreSkippedAndLinksRefused) {
  // Three ways to mark a folder: Unix directory mode in the upper 16 bits of the external
  // attributes, the MS-DOS directory attribute 0x10 with made_by 20 and a backslash name, and a
  // bare "./". All are skipped without any list entry.
  test::write_zip(archive("f.zip"),
                  {{.name = "data/", .content = "", .external_attributes = 040755u << 16},
                   {.name = "data\\", .content = "", .made_by = 20, .external_attributes = 0x10},
                   {.name = "./", .content = ""},
                   {.name = "data/x.pak", .content = "x"}});
  auto result = extract(archive("f.zip"), test::file_list_of({{"data/x.pak", "x"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("data/x.pak"), "x");

  // A link is refused even when the list names it; the same bits from MS-DOS mean nothing.
  test::write_zip(archive("l.zip"), {{.name = "data/x.pak", .content = "../../etc/passwd",
                                      .external_attributes = test::unix_attributes(0120777)}});
  result = extract(archive("l.zip"), test::file_list_of({{"data/x.pak", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "links are not allowed: data/x.pak");

  fs::remove_all(staging);
  // With made_by 20 the external attributes are not read as Unix modes, so the same bits give an
  // ordinary file with the default 0644.
  test::write_zip(archive("dos.zip"), {{.name = "data/x.pak", .content = "x", .made_by = 20,
                                        .external_attributes = test::unix_attributes(0120777)}});
  result = extract(archive("dos.zip"), test::file_list_of({{"data/x.pak", "x"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("data/x.pak"), "x");
  EXPECT_EQ(mode_of("data/x.pak") & 07777, 0644u);
}

TEST_F(Extraction, ZipEntriesOfOtherUnixTypesBecomeRegularFiles) {
  test::write_zip(archive("t.zip"),
                  {{.name = "fifo", .content = "f", .external_attributes = 010644u << 16},
                   {.name = "dev", .content = "d", .external_attributes = 020755u << 16}});
  auto result = extract(archive("t.zip"), test::file_list_of({{"fifo", "f"}, {"dev", "d"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(S_ISREG(mode_of("fifo")));
  EXPECT_TRUE(S_ISREG(mode_of("dev")));
  EXPECT_EQ(mode_of("dev") & 07777, 0755u);
}

// ---- Sizes and checksums

TEST_F(Extraction, AtMostTheListedSizePlusOneByteIsRead) {
  // Both formats must stop reading an entry one byte past the size the list gives.
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    const fs::path path = archive(zip ? "s.zip" : "s.tar.gz");
    auto make = [&](const std::string& content) {
      if (zip) {
        test::write_zip(path, {{.name = "d/x.bin", .content = content}});
      } else {
        test::write_tar_gz(path, {{.name = "d/x.bin", .content = content}});
      }
    };
    // The list says 1000 bytes, so at most 1001 are read from any entry with this key.
    const FileList list = test::file_list_of({{"d/x.bin", std::string(1000, 'x')}});
    make(std::string(1000, 'x'));
    ASSERT_TRUE(extract(path, list));
    EXPECT_EQ(staged("d/x.bin").size(), 1000u);

    // A short file is not an extraction error; the size check belongs to verification later.
    make(std::string(999, 'x'));  // shorter: written, the verification catches it
    ASSERT_TRUE(extract(path, list));
    EXPECT_EQ(staged("d/x.bin").size(), 999u);

    make(std::string(5'000'000, 'x'));
    auto result = extract(path, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "d/x.bin is larger than the file list says");
    // 1000 listed + 1 = 1001 bytes reached the disk before the read stopped, not the full 5000000.
    EXPECT_EQ(staged("d/x.bin").size(), 1001u);
  }
}

TEST_F(Extraction, ZipChecksumsAndSizesAreEnforced) {
  const FileList list = test::file_list_of({{"x.bin", "hello zip"}});
  // Both deflated and stored entries must check the CRC-32 and the size from the archive.
  for (bool deflate : {true, false}) {
    test::write_zip(archive("crc.zip"),
                    {{.name = "x.bin", .content = "hello zip", .deflate = deflate, .crc32 = 0x1234}});
    auto result = extract(archive("crc.zip"), list);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("extracting x.bin: CRC-32 mismatch")) << result.error();

    test::write_zip(archive("size.zip"),
                    {{.name = "x.bin", .content = "hello zip", .deflate = deflate, .size = 4}});
    result = extract(archive("size.zip"), list);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("extracting x.bin: size mismatch")) << result.error();
  }
}

TEST_F(Extraction, ZipDamageInTheDataIsAReadError) {
  // 100000 repeated bytes compress to a short deflate stream that starts right after the header.
  std::string bytes = test::zip_bytes({{.name = "x.bin", .content = std::string(100'000, 'q')}});
  // Flip bits inside the deflate data (after the 30-byte local header and the name).
  for (std::size_t i = 40; i < 60; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  test::write_file(archive("bad.zip"), bytes);
  auto result = extract(archive("bad.zip"), test::file_list_of({{"x.bin", std::string(100'000, 'q')}}));
  ASSERT_FALSE(result);
  // Only the prefix is fixed; the rest is the decompressor's own text.
  EXPECT_TRUE(result.error().starts_with("extracting x.bin: ")) << result.error();
}

TEST_F(Extraction, ZipMethodsAndEncryptionThatCannotBeRead) {
  // Method 12 is not read; the error names the method number.
  test::write_zip(archive("m.zip"), {{.name = "x", .content = "BZh9", .method = 12}});
  auto result = extract(archive("m.zip"), test::file_list_of({{"x", "abc"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "extracting x: unsupported compression method 12");

  // Flag bit 0 marks the entry as encrypted, which is refused.
  test::write_zip(archive("e.zip"), {{.name = "x", .content = "abc", .flags = 1}});
  result = extract(archive("e.zip"), test::file_list_of({{"x", "abc"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "extracting x: encrypted entries are not supported");
}

// The central directory is written in Zip64 form, and both a deflated and a stored entry must be
// found through it.
TEST_F(Extraction, Zip64DirectoriesAreRead) {
  test::write_zip(archive("z64.zip"),
                  {{.name = "zo_client", .content = "c"}, {.name = "d/y", .content = "yy", .deflate = false}},
                  /*zip64=*/true);
  auto result = extract(archive("z64.zip"), test::file_list_of({{"zo_client", "c"}, {"d/y", "yy"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("d/y"), "yy");
}

// No entries: extraction succeeds, creates the staging folder and leaves it empty, even though the
// list names a file.
TEST_F(Extraction, AnEmptyZipWritesNothing) {
  test::write_zip(archive("empty.zip"), {});
  auto result = extract(archive("empty.zip"), test::file_list_of({{"zo_client", "c"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(fs::is_empty(staging));
}

// "./a.txt" reduces to the same key as "a.txt", so the second entry overwrites the first; in zip
// the name is repeated exactly.
TEST_F(Extraction, TheSameFileTwiceKeepsTheLaterCopy) {
  test::write_tar_gz(archive("twice.tar.gz"), {{.name = "a.txt", .content = "first!"},
                                               {.name = "./a.txt", .content = "second"}});
  ASSERT_TRUE(extract(archive("twice.tar.gz"), test::file_list_of({{"a.txt", "second"}})));
  EXPECT_EQ(staged("a.txt"), "second");
  test::write_zip(archive("twice.zip"), {{.name = "a.txt", .content = "1st"},
                                         {.name = "a.txt", .content = "2nd"}});
  ASSERT_TRUE(extract(archive("twice.zip"), test::file_list_of({{"a.txt", "2nd"}})));
  EXPECT_EQ(staged("a.txt"), "2nd");
}

// ---- Damaged streams

TEST_F(Extraction, DamagedArchivesGiveTheReadersText) {
  // The reader's own message follows the "archive: gzip: " prefix.
  test::write_file(archive("plain.tar.gz"), "this is not gzip at all");
  auto result = extract(archive("plain.tar.gz"), test::file_list_of({{"zo_client", "c"}}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("archive: gzip: ")) << result.error();

  std::string tar = test::tar_bytes({{.name = "zo_client", .content = "c"}});
  // Changing the first name byte breaks the header checksum, which is reported as a damaged
  // header.
  tar[0] = 'Z';  // the header checksum no longer matches
  test::write_file(archive("sum.tar.gz"), test::gzip_bytes(tar));
  result = extract(archive("sum.tar.gz"), test::file_list_of({{"zo_client", "c"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "archive: damaged tar header");

  // The 4000-byte entry needs a 512-byte header plus 4000 data bytes; cutting the tar to 2048
  // leaves only 1536 data bytes, so the error names the entry.
  std::string cut = test::tar_bytes({{.name = "zo_client", .content = std::string(4000, 'c')}});
  cut.resize(2048);
  test::write_file(archive("cut.tar.gz"), test::gzip_bytes(cut));
  result = extract(archive("cut.tar.gz"), test::file_list_of({{"zo_client", std::string(4000, 'c')}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "extracting zo_client: truncated tar archive");

  std::string gz = test::gzip_bytes(test::tar_bytes({{.name = "zo_client", .content = "c"}}));
  // Cutting the gzip stream in half leaves it unfinished, so the error comes from the stream and
  // not from a tar header.
  gz.resize(gz.size() / 2);
  test::write_file(archive("half.tar.gz"), gz);
  result = extract(archive("half.tar.gz"), test::file_list_of({{"zo_client", "c"}}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("archive: ")) << result.error();

  // Without an end-of-central-directory record the file is not a zip at all.
  test::write_file(archive("plain.zip"), "PK not really");
  result = extract(archive("plain.zip"), test::file_list_of({{"zo_client", "c"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "archive: not a zip archive (no end of central directory record)");
}

TEST_F(Extraction, TheTarStreamEndsAtTheFirstZeroBlock) {
  // Nothing after the end marker is read, not even a hostile entry.
  std::string tar = test::tar_bytes({{.name = "zo_client", .content = "c"}});
  tar += test::tar_bytes({{.name = "../evil", .content = "e"}});
  test::write_file(archive("end.tar.gz"), test::gzip_bytes(tar));
  ASSERT_TRUE(extract(archive("end.tar.gz"), test::file_list_of({{"zo_client", "c"}})));
  // A stream that just stops at a block boundary ends there too.
  test::write_tar_gz(archive("open.tar.gz"), {{.name = "zo_client", .content = "c"}},
                     /*end_marker=*/false);
  ASSERT_TRUE(extract(archive("open.tar.gz"), test::file_list_of({{"zo_client", "c"}})));
  // Several gzip members read as one stream.
  std::string first = test::tar_bytes({{.name = "zo_client", .content = "c"}}, false);
  std::string second = test::tar_bytes({{.name = "b", .content = "b"}});
  // Two complete gzip members one after another.
  test::write_file(archive("multi.tar.gz"), test::gzip_bytes(first) + test::gzip_bytes(second));
  auto result = extract(archive("multi.tar.gz"), test::file_list_of({{"zo_client", "c"}, {"b", "b"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("b"), "b");
}

// ---- Crafted archives against other readers and writers

TEST_F(Extraction, CraftedArchivesAreWellFormedForOtherReaders) {
  // The hostile cases above are only as good as the writer that makes them: unzip and bsdtar
  // must read its output without complaint.
  const std::vector<ZipItem> items = {{.name = "zo_client", .content = "client"},
                                      {.name = "d/big", .content = std::string(300'000, 'b')},
                                      {.name = "d/stored", .content = "s", .deflate = false}};
  // unzip -tq tests every entry and returns nonzero on any fault, for both the plain and the Zip64
  // directory.
  for (bool zip64 : {false, true}) {
    test::write_zip(archive("check.zip"), items, zip64);
    auto run = test::run_program({"/usr/bin/unzip", "-tq", archive("check.zip").string()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }
  // A 150-byte name, a name written through a pax header, and a symlink, so bsdtar's listing must
  // show both the long name and "link -> pax".
  test::write_tar_gz(archive("check.tar.gz"),
                     {{.name = std::string(150, 'n'), .content = "long"},
                      {.name = "pax", .content = "p", .long_name = TarItem::LongName::Pax},
                      {.name = "link", .type = '2', .link = "pax"}});
  auto run = test::run_program({"/usr/bin/bsdtar", "-tvzf", archive("check.tar.gz").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(std::string(150, 'n')), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("link -> pax"), std::string::npos) << run.out;
}

// Python's zipfile sets the UTF-8 flag for non-ASCII names; the flagged names must come out as the
// same keys.
TEST_F(Extraction, ZipFromPythonWithUtf8FlaggedNames) {
  const fs::path path = archive("py.zip");
  auto run = test::run_program(
      {"/usr/bin/env", "python3", "-c",
       "import sys,zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  z.writestr('zo_client', b'c' * 5000)\n"
       "  z.writestr(sys.argv[2], b'umlaut')\n",
       path.string(), "d\u00fcr/\u00fcber.txt"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto result = extract(path, test::file_list_of({{"zo_client", std::string(5000, 'c')},
                                                  {"d\u00fcr/\u00fcber.txt", "umlaut"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(staged("d\u00fcr/\u00fcber.txt"), "umlaut");
}

TEST_F(Extraction, DamagedBytesNeverCrashOrEscape) {
  // Random damage to the tar headers (gzip intact) and to whole zip files: every run ends with
  // success or an error, and writes nothing but below the staging folder.
  const GameFiles files = {{"zo_client", "client"}, {"d/x.pak", std::string(3000, 'x')},
                           {std::string(120, 'l') + "/y", "y"}};
  const std::string tar = test::tar_bytes({{.name = "zo_client", .content = "client", .mode = 0755},
                                           {.name = "d/", .type = '5'},
                                           {.name = "d/x.pak", .content = std::string(3000, 'x')},
                                           {.name = std::string(120, 'l') + "/y", .content = "y",
                                            .long_name = TarItem::LongName::Pax}});
  const std::string zip = test::zip_bytes({{.name = "zo_client", .content = "client"},
                                           {.name = "d/x.pak", .content = std::string(3000, 'x')},
                                           {.name = std::string(120, 'l') + "/y", .content = "y"}},
                                          /*zip64=*/true);
  const FileList list = test::file_list_of(files);
  // A fixed seed of 7 gives the same damage on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    // Even rounds damage the tar bytes before gzip is applied; odd rounds damage the zip file
    // itself.
    const bool is_zip = round % 2 == 1;
    std::string bytes = is_zip ? zip : tar;
    // Between 1 and 4 bytes are set to random values at random offsets.
    for (int flips = 1 + random() % 4; flips > 0; --flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    const fs::path path = archive(is_zip ? "fuzz.zip" : "fuzz.tar.gz");
    test::write_file(path, is_zip ? bytes : test::gzip_bytes(bytes));
    (void)extract(path, list);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      // Anything else at the top of the temporary folder would mean a write escaped below "game".
      ASSERT_TRUE(name == "game" || name == "fuzz.zip" || name == "fuzz.tar.gz") << name;
    }
    // Staging is cleared so one round's output cannot hide another round's escape.
    fs::remove_all(dir.path() / "game");
  }
}

// ---- The staging folder

TEST_F(Extraction, NothingIsWrittenOutsideTheStagingFolder) {
  // The victim lies outside staging, so any write to it would prove a link was followed.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "victim.txt", "keep me");
  fs::create_directories(staging);
  // A link to a folder outside: writing through it fails.
  fs::create_directory_symlink(outside, staging / "sub");
  test::write_zip(archive("a.zip"), {{.name = "sub/victim.txt", .content = "evil"}});
  auto result = extract(archive("a.zip"), test::file_list_of({{"sub/victim.txt", "evil"}}));
  ASSERT_FALSE(result);
  // The folder link is not followed; the error names it as "Not a directory".
  EXPECT_EQ(result.error(), (staging / "sub").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(test::read_file(outside / "victim.txt"), "keep me");
  // A link or a hard link to a file outside is replaced, never written through.
  fs::create_symlink(outside / "victim.txt", staging / "link.txt");
  fs::create_hard_link(outside / "victim.txt", staging / "hard.txt");
  test::write_tar_gz(archive("b.tar.gz"), {{.name = "link.txt", .content = "evil"},
                                           {.name = "hard.txt", .content = "evil"}});
  result = extract(archive("b.tar.gz"),
                   test::file_list_of({{"link.txt", "evil"}, {"hard.txt", "evil"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(outside / "victim.txt"), "keep me");
  // lstat shows a regular file, so the symbolic link was replaced rather than written through.
  EXPECT_TRUE(S_ISREG(mode_of("link.txt")));
  EXPECT_EQ(staged("link.txt"), "evil");
  // Writing "evil" to hard.txt left the shared victim as "keep me", so a new file took the hard
  // link's place.
  EXPECT_EQ(staged("hard.txt"), "evil");
}

// A missing archive gives only the system text; a staging path below a file, a folder where a file
// belongs and a file where a folder belongs each name the path that failed.
TEST_F(Extraction, StagingAndArchiveErrors) {
  test::write_tar_gz(archive("ok.tar.gz"), {{.name = "zo_client", .content = "c"}});
  const FileList list = test::file_list_of({{"zo_client", "c"}});
  auto result = extract_archive(archive("missing.tar.gz"), ArchiveKind::TarGz, staging, list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  result = extract_archive(archive("missing.zip"), ArchiveKind::Zip, staging, list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");

  test::write_file(dir.path() / "file", "");
  result = extract_archive(archive("ok.tar.gz"), ArchiveKind::TarGz, dir.path() / "file" / "s", list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (dir.path() / "file" / "s").string() + ": Not a directory (os error 20)");

  // A folder where the file should go.
  fs::create_directories(staging / "zo_client");
  result = extract_archive(archive("ok.tar.gz"), ArchiveKind::TarGz, staging, list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (staging / "zo_client").string() + ": Is a directory (os error 21)");

  // A file where a folder should go.
  fs::remove_all(staging);
  test::write_file(staging / "d", "");
  test::write_zip(archive("d.zip"), {{.name = "d/x", .content = "x"}});
  result = extract_archive(archive("d.zip"), ArchiveKind::Zip, staging, test::file_list_of({{"d/x", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (staging / "d").string() + ": Not a directory (os error 20)");
}

// Returns three 'a' bytes on its first call and an error on every call after that.
class FailingData final : public EntryData {
 public:
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    // The post-increment makes only the first call succeed.
    if (calls_++ > 0) return fail(std::string("the disk went away"));
    std::size_t n = std::min<std::size_t>(size, 3);
    std::memset(buffer, 'a', n);
    return n;
  }

 private:
  int calls_ = 0;
};

TEST_F(Extraction, WriteArchiveEntryNamesTheEntryInReadErrors) {
  fs::create_directories(staging);
  auto folder = platform::ConfinedFolder::open(staging);
  ASSERT_TRUE(folder);
  FailingData data;
  // The entry is written under the key "a/b.bin" with a limit of 100 bytes, while the last
  // argument is the name used in error texts.
  auto result = write_archive_entry(data, *folder, "a/b.bin", false, 100, "a\\b.bin");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "extracting a\\b.bin: the disk went away");
  // The three bytes read before the failure stay on disk; the error does not remove the partial
  // file.
  EXPECT_EQ(staged("a/b.bin"), "aaa");
}

}  // namespace
}  // namespace qlm
