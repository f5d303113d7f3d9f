// Staging of a launcher update from a real HTTPS feed on 127.0.0.1: the bare executable and
// gzip-compressed tar archives made by the real tar tool (or, for entries tar will not write,
// by Python's tarfile), with the size limits at their boundaries.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/self_update.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The key under which `manifest_for` files the asset; the staging call must ask for exactly this
// string.
constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::string_view kRunning = "the running launcher";

// Any nonzero exit stops the test and shows the tool's error output, so a broken fixture archive
// is never served by mistake.
void run(const std::vector<std::string>& argv, const fs::path& cwd) {
  test::RunOptions options;
  options.cwd = cwd;
  auto result = test::run_program(argv, options);
  ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
}

class Staging : public ::testing::Test {
 protected:
  // Each test starts with a running executable of known content and an empty source folder for the
  // archive tools to work in.
  Staging() {
    write_file(exe_, kRunning);
    fs::create_directories(src_);
  }

  // A manifest whose platform asset is the served file at `path` (its real size and digest
  // unless given), published under the address `url_path` (which may add a query).
  Manifest manifest_for(std::string_view url_path, std::optional<std::uint64_t> size = {},
                        std::string sha256 = "") {
    // Drops the query so the file actually served can be read: "/launcher.tar.gz?sig=1" reads
    // "/launcher.tar.gz".
    std::string path(url_path.substr(0, url_path.find('?')));
    // Drops the leading slash, because joining an absolute path with `/` would replace the feed
    // folder instead of descending into it.
    std::string content = read_file(feed_.path() / path.substr(1));
    Manifest manifest;
    manifest.version = "0.2.0";
    Asset asset;
    asset.url = server_.url(url_path);
    asset.size = size.value_or(content.size());
    // An empty argument means the real digest, so a test that wants a wrong digest must pass a
    // non-empty one.
    asset.sha256 = sha256.empty() ? platform::to_hex(platform::sha256(content)) : sha256;
    manifest.platforms.emplace(std::string(kPlatform), asset);
    return manifest;
  }

  Result<fs::path> stage(const Manifest& manifest, StagingLimits limits = {}) {
    return stage_launcher_update(*client_, manifest, kPlatform, exe_, limits);
  }

  // Packs files of src_ (paths relative to it, in order) with the real tar into the feed.
  void tar(const std::string& served, std::vector<std::string> arguments) {
    // The archive name is absolute, but the members are named relative to `src_`, the working
    // folder given at the next step.
    std::vector<std::string> argv = {"/usr/bin/tar", "-czf", (feed_.path() / served).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run(argv, src_);
  }

  // Packs an archive with Python's tarfile; `entries` is Python code that adds members to `t`.
  void python_tar(const std::string& served, const std::string& entries) {
    // `member` can write entry types and names the tar tool refuses; data is attached only to
    // regular and contiguous files. `{:?}` writes the path as a quoted, escaped string literal for
    // Python.
    std::string script = fmt::format(
        "import io, tarfile\n"
        "def member(name, kind=tarfile.REGTYPE, data=b'', link=''):\n"
        "    info = tarfile.TarInfo(name); info.type = kind; info.size = len(data); info.linkname = link\n"
        "    t.addfile(info, io.BytesIO(data) if kind in (tarfile.REGTYPE, tarfile.CONTTYPE) else None)\n"
        "with tarfile.open({:?}, 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
        "{}\n",
        (feed_.path() / served).string(), entries);
    write_file(src_ / "make.py", script);
    run({"/usr/bin/python3", (src_ / "make.py").string()}, src_);
  }

  // Everything beside the running executable.
  std::set<std::string> beside_exe() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(exe_.parent_path())) {
      names.insert(entry.path().filename().string());
    }
    // Leaves out the running executable, so the set shows only what staging left behind.
    names.erase("Quellmoor");
    return names;
  }

  // A successful stage must leave exactly `Quellmoor.new` beside the executable, with mode 0755.
  // No extraction folder may remain, and the running file must keep its bytes.
  void expect_staged(const Result<fs::path>& result, std::string_view content) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, with_suffix(exe_, ".new"));
    EXPECT_EQ(read_file(*result), content);
    EXPECT_EQ(fs::status(*result).permissions(), fs::perms(0755));
    EXPECT_EQ(beside_exe(), std::set<std::string>{"Quellmoor.new"});
    EXPECT_EQ(read_file(exe_), kRunning);
  }

  // A failed stage must leave nothing beside the executable, not even a `.new` left by an earlier
  // run.
  void expect_failed(const Result<fs::path>& result, std::string_view error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(beside_exe(), std::set<std::string>{});
    EXPECT_EQ(read_file(exe_), kRunning);
  }

  // Members are built in declaration order: `server_` serves from `feed_`, and `exe_` and `src_`
  // use the temporary folders declared above them.
  test::TempDir feed_;
  test::HttpsServer server_{feed_.path()};
  std::unique_ptr<platform::HttpClient> client_ = test::make_test_client();
  test::TempDir app_;
  test::TempDir work_;
  fs::path exe_ = app_.path() / "Quellmoor";
  fs::path src_ = work_.path() / "src";
};

TEST_F(Staging, BareExecutableBecomesTheNewFile) {
  write_file(feed_.path() / "launcher" / "Quellmoor-0.2.0", "new launcher bytes");
  // The stale file must be replaced, not kept or appended to.
  write_file(with_suffix(exe_, ".new"), "stale");  // left by an interrupted earlier run
  expect_staged(stage(manifest_for("/launcher/Quellmoor-0.2.0")), "new launcher bytes");
}

TEST_F(Staging, OnlyTheWholeAddressDecidesTheForm) {
  write_file(src_ / "Quellmoor", "from the archive");
  tar("launcher.tar.gz", {"Quellmoor"});
  // The same archive under an upper-case name is still taken for an archive, so the suffix check
  // ignores case.
  fs::copy_file(feed_.path() / "launcher.tar.gz", feed_.path() / "Launcher.TGZ");
  // The query is part of the address: this is not an archive, so its bytes are staged as is.
  expect_staged(stage(manifest_for("/launcher.tar.gz?sig=1")), read_file(feed_.path() / "launcher.tar.gz"));
  // The extraction folder of an interrupted earlier run goes before the extraction.
  write_file(with_suffix(exe_, ".new.staging") / "Quellmoor", "stale");
  // A nested stale folder checks that the whole earlier extraction tree is removed, not just its
  // files.
  write_file(with_suffix(exe_, ".new.staging") / "sub" / "other", "stale");
  expect_staged(stage(manifest_for("/Launcher.TGZ")), "from the archive");
}

TEST_F(Staging, ArchivesThatYieldTheExecutable) {
  // A name longer than a tar header's 100-byte name field, so the pax and GNU cases need their
  // extended headers to be read.
  const std::string long_name = "docs/" + std::string(150, 'n') + ".txt";
  write_file(src_ / "Quellmoor", "the new launcher");
  write_file(src_ / long_name, "long");
  write_file(src_ / "README", "other file");
  struct Case {
    std::string label;
    std::function<void()> make;
  } cases[] = {
      {"dot slash", [&] { tar("a.tgz", {"./Quellmoor"}); }},
      {"pax with folder, long name and global header",
       [&] {
         tar("a.tgz", {"--format=pax", "--pax-option=globexthdr.name=global-header,comment=hi",
                       "docs", "README", "Quellmoor"});
       }},
      {"gnu long names", [&] { tar("a.tgz", {"--format=gnu", "docs", "Quellmoor", "README"}); }},
      {"link named ./ is skipped",
       [&] { python_tar("a.tgz", "    member('./', tarfile.SYMTYPE, link='/etc')\n"
                                 "    member('Quellmoor', data=b'the new launcher')"); }},
      {"contiguous file", [&] { python_tar("a.tgz", "    member('Quellmoor', tarfile.CONTTYPE, b'the new launcher')"); }},
      {"later copy wins",
       [&] { python_tar("a.tgz", "    member('Quellmoor', data=b'first')\n"
                                 "    member('./Quellmoor', data=b'the new launcher')"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the previous case's result so a case cannot pass on the file its predecessor staged.
    fs::remove(with_suffix(exe_, ".new"));
    c.make();
    // Every case must yield the same bytes, including "later copy wins", where the second member
    // with that name replaces the first.
    expect_staged(stage(manifest_for("/a.tgz")), "the new launcher");
  }
}

TEST_F(Staging, ArchivesThatAreRefused) {
  write_file(src_ / "Quellmoor", "the new launcher");
  // Only a top-level entry named exactly `Quellmoor` counts, so the nested and lower-case copies
  // give no executable.
  write_file(src_ / "bin" / "Quellmoor", "nested");
  write_file(src_ / "lower" / "quellmoor", "other case");
  // Link and pipe entries are refused even when they come after the executable has been found.
  fs::create_symlink("Quellmoor", src_ / "zlink");
  fs::create_hard_link(src_ / "Quellmoor", src_ / "zhard");
  run({"/usr/bin/mkfifo", "zpipe"}, src_);
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"nested only", [&] { tar("a.tgz", {"bin/Quellmoor"}); }, "the launcher archive has no Quellmoor"},
      {"other case", [&] { tar("a.tgz", {"-C", "lower", "quellmoor"}); }, "the launcher archive has no Quellmoor"},
      {"empty archive", [&] { python_tar("a.tgz", "    pass"); }, "the launcher archive has no Quellmoor"},
      {"symbolic link after the executable", [&] { tar("a.tgz", {"Quellmoor", "zlink"}); }, "unsupported entry zlink"},
      {"hard link", [&] { tar("a.tgz", {"Quellmoor", "zhard"}); }, "unsupported entry zhard"},
      {"pipe", [&] { tar("a.tgz", {"zpipe", "Quellmoor"}); }, "unsupported entry zpipe"},
      {"unknown type byte",
       [&] { python_tar("a.tgz", "    member('Quellmoor', data=b'x')\n    member('odd', b'Z')"); },
       "unsupported entry odd"},
      {"unsafe name before its type",
       [&] { python_tar("a.tgz", "    member('../x', tarfile.SYMTYPE, link='y')"); }, "unsafe path ../x"},
      {"rooted name", [&] { python_tar("a.tgz", "    member('/Quellmoor', data=b'x')"); }, "unsafe path /Quellmoor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.make();
    // Each case rebuilds `a.tgz` before staging, and a refusal must leave nothing beside the
    // executable.
    expect_failed(stage(manifest_for("/a.tgz")), c.error);
  }
}

TEST_F(Staging, BrokenArchivesFailWithTheReadersText) {
  write_file(src_ / "Quellmoor", std::string(100'000, 'q'));
  tar("good.tgz", {"Quellmoor"});
  std::string good = read_file(feed_.path() / "good.tgz");
  // Not gzip at all, cut short, and a tar header whose checksum does not add up.
  write_file(feed_.path() / "plain.tgz", std::string(4096, 'x'));
  // Half of a valid archive, so the gzip stream ends early and the reader's error names gzip.
  write_file(feed_.path() / "short.tgz", good.substr(0, good.size() / 2));
  python_tar("sum.tgz", "    member('Quellmoor', data=b'x')");
  {
    auto result = stage(manifest_for("/plain.tgz"));
    ASSERT_FALSE(result);
    EXPECT_EQ(beside_exe(), std::set<std::string>{});
  }
  {
    auto result = stage(manifest_for("/short.tgz"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("gzip"), std::string::npos) << result.error();
    EXPECT_EQ(beside_exe(), std::set<std::string>{});
  }
  // Break the checksum field of the first header (bytes 148-155) and pack it again.
  run({"/usr/bin/python3", "-c",
       fmt::format("import gzip; p = {:?}; d = bytearray(gzip.decompress(open(p, 'rb').read())); "
                   "d[148:156] = b'0000001\\x00'; open(p, 'wb').write(gzip.compress(bytes(d)))",
                   (feed_.path() / "sum.tgz").string())},
      src_);
  // The new field holds an octal value that cannot match the header's real byte sum, so the tar
  // reader rejects it.
  expect_failed(stage(manifest_for("/sum.tgz")), "archive header checksum mismatch");
}

TEST_F(Staging, ExecutableSizeLimitIsInclusive) {
  // Only the extracted executable is limited here; the download keeps its default limit.
  StagingLimits limits{.download = kLauncherSizeLimit, .binary = 1000};
  write_file(src_ / "Quellmoor", std::string(1000, 'a'));
  tar("exact.tgz", {"Quellmoor"});
  expect_staged(stage(manifest_for("/exact.tgz"), limits), std::string(1000, 'a'));
  // Removed between the two stages so a failed second stage is checked against a clean folder.
  fs::remove(with_suffix(exe_, ".new"));
  write_file(src_ / "Quellmoor", std::string(1001, 'a'));
  tar("over.tgz", {"Quellmoor"});
  expect_failed(stage(manifest_for("/over.tgz"), limits), "launcher binary too large");
}

TEST_F(Staging, DownloadSizeLimitIsInclusiveAndChecksBeforeAnyFile) {
  write_file(feed_.path() / "bin", std::string(1000, 'b'));
  StagingLimits limits{.download = 1000, .binary = kLauncherSizeLimit};
  expect_staged(stage(manifest_for("/bin"), limits), std::string(1000, 'b'));

  // One byte over: refused before the stale ".new" is touched or anything is requested.
  write_file(feed_.path() / "big", std::string(1001, 'b'));
  // An unchanged access log afterwards proves the size was refused from the manifest's declared
  // size before any request.
  std::string log_before = server_.access_log();
  auto result = stage(manifest_for("/big"), limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "launcher download too large");
  // The `.new` from the first, successful stage survives, so this refusal comes before any
  // clean-up of earlier files.
  EXPECT_EQ(read_file(with_suffix(exe_, ".new")), std::string(1000, 'b'));
  EXPECT_EQ(server_.access_log(), log_before);
}

TEST_F(Staging, DefaultDownloadLimitIs200MiB) {
  write_file(feed_.path() / "x", "");
  // Exactly the limit passes the size check (and then fails at the download: nothing served).
  auto at_limit = stage(manifest_for("/missing-at-limit", kLauncherSizeLimit, std::string(64, '0')));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), server_.url("/missing-at-limit") + ": server answered 404 Not Found");
  auto over = stage(manifest_for("/missing-over", kLauncherSizeLimit + 1, std::string(64, '0')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "launcher download too large");
  // 200 MiB is 200 × 1024 × 1024 = 209,715,200 bytes.
  EXPECT_EQ(kLauncherSizeLimit, 209'715'200u);
}

TEST_F(Staging, DownloadFailuresLeaveNothingBehind) {
  write_file(feed_.path() / "launcher", "new launcher");
  write_file(with_suffix(exe_, ".new"), "stale");
  std::string wrong(64, 'a');
  auto digest = platform::to_hex(platform::sha256("new launcher"));
  // The error names the expected digest first and the computed one second, and the stale `.new` is
  // removed as well.
  expect_failed(stage(manifest_for("/launcher", {}, wrong)),
                fmt::format("checksum mismatch: expected {}, got {}", wrong, digest));
  // The served content is 12 bytes, one more than the declared 11, so the download is stopped as
  // too large.
  expect_failed(stage(manifest_for("/launcher", 11)), "download is larger than 11 bytes");
}

TEST_F(Staging, NoAssetForThePlatformTouchesNothing) {
  write_file(feed_.path() / "launcher", "new launcher");
  write_file(with_suffix(exe_, ".new"), "stale");
  Manifest manifest = manifest_for("/launcher");
  // The platform key is matched case-sensitively, so "Linux-x86_64" finds no asset.
  auto result = stage_launcher_update(*client_, manifest, "Linux-x86_64", exe_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no download for Linux-x86_64");
  // The stale file survives: a missing asset is reported before anything beside the executable is
  // touched.
  EXPECT_EQ(read_file(with_suffix(exe_, ".new")), "stale");
}

}  // namespace
}  // namespace qlm
