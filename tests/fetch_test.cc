// Requests and downloads through the launcher's client, against nginx and the fault server.
#include "zo_launcher/fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "tests/support/archives.h"
#include "tests/support/fault_server.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultResponse;
using test::FaultServer;

// Hex SHA-256 of the bytes, in the form the download calls below take as the expected digest.
std::string hex_digest(std::string_view data) { return platform::to_hex(platform::sha256(data)); }

// Some bytes that are not all alike.
std::string sample(std::size_t size) {
  std::string data(size, '\0');
  // A fixed seed means every call with the same size returns the same bytes, so a test can serve
  // the data and compute its digest separately.
  std::uint32_t x = 12345;
  for (auto& c : data) {
    // A 32-bit linear congruential step; unsigned overflow wraps by definition, so the sequence is
    // the same on every platform.
    x = x * 1103515245 + 12345;
    // Each byte takes bits 16 to 23 of the state, because the lowest bits of such a generator
    // repeat with short periods.
    c = static_cast<char>(x >> 16);
  }
  return data;
}

// Each test gets a fresh client, a fault server whose answers are scripted per path, and a
// temporary folder for downloads.
class FetchTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::HttpClient> client_ = test::make_test_client();
  FaultServer server_;
  test::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// http_get and get_to_memory

TEST_F(FetchTest, StatusesOutside2xxAreRefusedWithTheirPhrase) {
  // Each path gets a scripted answer; /missing is left unset, and its expected text shows the
  // server answers it with 404.
  server_.set("/moved", FaultResponse::status(301, {"Location: /ok"}));
  server_.set("/same", FaultResponse::status(304, {}));
  server_.set("/gone", FaultResponse::status(410, {}, "gone"));
  server_.set("/odd", FaultResponse::status(599, {}, "odd"));
  server_.set("/ok", FaultResponse::ok("fine"));
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/moved", "{}: redirect refused (301 Moved Permanently)"},
      {"/same", "{}: redirect refused (304 Not Modified)"},
      {"/missing", "{}: server answered 404 Not Found"},
      {"/gone", "{}: server answered 410 Gone"},
      {"/odd", "{}: server answered 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    std::string url = server_.url(c.path);
    auto body = get_to_memory(*client_, url, 1000);
    ASSERT_FALSE(body.has_value()) << c.path;
    // The expected texts are runtime format strings, so fmt::runtime is needed to put the URL in
    // for {}.
    EXPECT_EQ(body.error(), fmt::format(fmt::runtime(c.text), url));
  }
  EXPECT_EQ(server_.requests(), 5);  // the Location was never followed
}

TEST_F(FetchTest, TransportErrorsNameTheAddress) {
  // A plain http address on the fault server's port; the zero connection count below shows the
  // failure happens in the client before anything is sent.
  std::string url = fmt::format("http://127.0.0.1:{}/file", server_.port());
  auto body = get_to_memory(*client_, url, 1000);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().starts_with(url + ": ")) << body.error();
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(FetchTest, LimitsAreInclusive) {
  // Bodies at the limit, one above and one below it: exactly the limit passes, so the check is
  // "more than", as the message says.
  server_.set("/exact", FaultResponse::ok(std::string(kManifestLimit, 'a')));
  server_.set("/over", FaultResponse::ok(std::string(kManifestLimit + 1, 'a')));
  server_.set("/under", FaultResponse::ok(std::string(kManifestLimit - 1, 'a')));
  auto exact = get_to_memory(*client_, server_.url("/exact"), kManifestLimit);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), kManifestLimit);
  auto under = get_to_memory(*client_, server_.url("/under"), kManifestLimit);
  ASSERT_TRUE(under.has_value()) << under.error();
  EXPECT_EQ(under->size(), kManifestLimit - 1);
  auto over = get_to_memory(*client_, server_.url("/over"), kManifestLimit);
  ASSERT_FALSE(over.has_value());
  // The message names the limit in bytes, not the size of the body.
  EXPECT_EQ(over.error(), server_.url("/over") + ": more than 1048576 bytes");
}

TEST_F(FetchTest, ReadingStopsOneByteAfterTheLimit) {
  // The body would go on for long; the read stops as soon as the limit is passed.
  FaultResponse endless =
      FaultResponse::status(200, {"Content-Length: 100000000"}, std::string(8000, 'x'));
  // The server sends 8000 bytes and then holds the connection open; had the client waited for more
  // data, the result would be a timeout instead of the size error.
  endless.stall_after = 8000;
  server_.set("/endless", endless);
  auto body = get_to_memory(*client_, server_.url("/endless"), 10);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), server_.url("/endless") + ": more than 10 bytes");
}

TEST_F(FetchTest, NoContentGivesZeroBytes) {
  // A 204 head with no length and no body must give an empty string rather than wait for a body.
  server_.set("/empty", FaultResponse{.head = "HTTP/1.1 204 No Content"});
  auto body = get_to_memory(*client_, server_.url("/empty"), 10);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, "");
}

TEST_F(FetchTest, ReadErrorOfASmallDocumentNamesTheAddress) {
  FaultResponse stalled = FaultResponse::ok("abcdef");
  // Three of the six bytes are sent, then the server stalls; with the 200 ms read timeout the
  // error names both the URL and the timeout.
  stalled.stall_after = 3;
  server_.set("/stall", stalled);
  auto config = test::test_http_config();
  config.read_timeout = 200ms;
  auto body = get_to_memory(*test::make_test_client(config), server_.url("/stall"), 100);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), server_.url("/stall") + ": timed out waiting for data (200 ms)");
}

// ---------------------------------------------------------------------------------------------
// Codings: a body is taken as it travels, so every limit counts the bytes that arrive

TEST_F(FetchTest, TransferCodingsOtherThanChunkedAreRefusedAtTheHead) {
  // 64 << 20 is 67,108,864 zero bytes once unpacked; the refusal must come from the header alone,
  // before any of it is decoded.
  const std::string bomb = test::gzip_of_zeros(std::uint64_t{64} << 20);  // about 64 KB sent
  struct Case {
    std::string header;
    std::string coding;
  } cases[] = {
      {"Transfer-Encoding: gzip, chunked", "gzip"},
      {"Transfer-Encoding: deflate, chunked", "deflate"},
      {"transfer-encoding:  GZIP;q=1 , chunked", "GZIP"},
      {"Transfer-Encoding: identity, chunked", "identity"},
  };
  // The coding named is the first one listed, with its spelling kept and spaces and parameters
  // dropped; even identity is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    server_.set("/bomb", FaultResponse::chunked({c.header}, bomb));
    const std::string url = server_.url("/bomb");
    const std::string refused = fmt::format("{}: transfer coding {} refused", url, c.coding);
    auto body = get_to_memory(*client_, url, kManifestLimit);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), refused);
    fs::path part = dir_.path() / "game.part";
    // Expected size 250 and a digest of 64 zeros; the head is refused first, so neither of them is
    // ever checked.
    auto download = download_to_file(*client_, url, part, 250, std::string(64, '0'), {});
    ASSERT_FALSE(download.has_value());
    EXPECT_EQ(download.error(), refused);
    EXPECT_FALSE(fs::exists(part));  // refused before any file was made
  }
  // The client stays usable.
  server_.set("/ok", FaultResponse::ok("fine"));
  // A new request on the same client still succeeds after the refusals.
  auto ok = get_to_memory(*client_, server_.url("/ok"), 10);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "fine");
}

TEST_F(FetchTest, ChunkedAndContentCodedBodiesArriveAsSent) {
  // 300,000 bytes sent chunked under a mixed-case header and read with a limit equal to their
  // size, which passes because the limit is inclusive.
  const std::string text = sample(300'000);
  server_.set("/chunked", FaultResponse::chunked({"Transfer-Encoding: Chunked"}, text));
  auto chunked = get_to_memory(*client_, server_.url("/chunked"), text.size());
  ASSERT_TRUE(chunked.has_value()) << chunked.error();
  EXPECT_EQ(*chunked, text);

  // A content coding is never unpacked: the limit applies to the packed bytes.
  const std::string bomb = test::gzip_of_zeros(std::uint64_t{64} << 20);
  server_.set("/packed", FaultResponse::chunked({"Content-Encoding: gzip"}, bomb));
  // With the limit at the packed size, the body comes back byte for byte and still compressed.
  auto packed = get_to_memory(*client_, server_.url("/packed"), bomb.size());
  ASSERT_TRUE(packed.has_value()) << packed.error();
  EXPECT_EQ(*packed, bomb);
  // The same packed body against a limit of 1000 bytes fails, since the packed size counts.
  auto over = get_to_memory(*client_, server_.url("/packed"), 1000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), server_.url("/packed") + ": more than 1000 bytes");
  // download_to_file words its size error without the URL and counts the packed bytes against the
  // expected 250.
  auto download = download_to_file(*client_, server_.url("/packed"), dir_.path() / "game.part",
                                   250, std::string(64, '0'), {});
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error(), "download is larger than 250 bytes");
}

// ---------------------------------------------------------------------------------------------
// download_to_file

struct Reports {
  // Every report in call order; the callback captures this, so the Reports must outlive the
  // download that calls it.
  std::vector<DownloadProgress> seen;
  ProgressCallback callback() {
    return [this](const DownloadProgress& p) { seen.push_back(p); };
  }
};

TEST_F(FetchTest, DownloadOfTheExactSizeAndDigestSucceeds) {
  std::string data = sample(3'000'000);
  // A real HTTPS server over the www folder, so this download goes through an ordinary transfer
  // rather than scripted faults.
  test::HttpsServer nginx(dir_.path() / "www");
  test::write_file(dir_.path() / "www" / "game.zip", data);
  Reports reports;
  fs::path destination = dir_.path() / "game.zip.part";
  auto done = download_to_file(*client_, nginx.url("/game.zip"), destination, data.size(),
                               hex_digest(data), reports.callback());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(destination), data);
  // The last two reports are both at the full size: one when the expected size is reached and one
  // final report.
  ASSERT_GE(reports.seen.size(), 2u);
  const auto& last = reports.seen.back();
  const auto& before = reports.seen[reports.seen.size() - 2];
  EXPECT_EQ(last.downloaded, data.size());
  EXPECT_EQ(last.total, data.size());
  EXPECT_EQ(before.downloaded, data.size());
  // The final report repeats the speed of the one before it instead of measuring again.
  EXPECT_EQ(last.bytes_per_second, before.bytes_per_second);
  EXPECT_GT(last.bytes_per_second, 0.0);
  // total is always the expected size passed in, in every report.
  for (const auto& p : reports.seen) EXPECT_EQ(p.total, data.size());
}

TEST_F(FetchTest, DownloadSizeAndDigestFailures) {
  std::string data = sample(200'000);
  std::string digest = hex_digest(data);
  server_.set("/f", FaultResponse::ok(data));
  // An upper-case copy of the right digest; the comparison is exact, so it fails just like a wrong
  // digest.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = hex_digest("something else");
  // Each case gives the expected size and digest passed in, the expected error and how many
  // leading bytes of data the file must hold afterward.
  struct Case {
    std::uint64_t size;
    std::string sha256;
    std::string error;
    std::size_t on_disk;  // bytes of `data` left in the file (at most that many when !exact)
    bool exact = true;
  } cases[] = {
      // How far the file got depends on how the body arrived; the excess byte never reaches it.
      {data.size() - 1, digest, fmt::format("download is larger than {} bytes", data.size() - 1),
       data.size() - 1, false},
      {data.size() + 1, digest,
       fmt::format("download size {}, expected {}", data.size(), data.size() + 1), data.size()},
      {data.size(), wrong, fmt::format("checksum mismatch: expected {}, got {}", wrong, digest),
       data.size()},
      {data.size(), upper, fmt::format("checksum mismatch: expected {}, got {}", upper, digest),
       data.size()},
  };
  for (const auto& c : cases) {
    fs::path destination = dir_.path() / "d.part";
    Reports reports;
    auto done = download_to_file(*client_, server_.url("/f"), destination, c.size, c.sha256,
                                 reports.callback());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    // The file stays as far as it was written; the caller removes it.
    std::string on_disk = test::read_file(destination);
    // The too-short and digest cases leave exactly the bytes that arrived; the too-large case can
    // only be bounded.
    if (c.exact) {
      EXPECT_EQ(on_disk, data.substr(0, c.on_disk));
    } else {
      EXPECT_LE(on_disk.size(), c.on_disk);
      // Everything before the read that went past the size (64 KiB at most) was kept.
      EXPECT_GE(on_disk.size(), c.on_disk - 65'536);
      EXPECT_EQ(on_disk, data.substr(0, on_disk.size()));
    }
    // No final report after a failure.
    for (const auto& p : reports.seen) EXPECT_LE(p.downloaded, data.size());
  }
}

TEST_F(FetchTest, DownloadErrorsBeforeAnyFileIsCreated) {
  fs::path destination = dir_.path() / "never.part";
  // Expected size 1 with the digest of "x"; the 404 is reported before the destination is opened.
  auto done =
      download_to_file(*client_, server_.url("/missing"), destination, 1, hex_digest("x"), {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), server_.url("/missing") + ": server answered 404 Not Found");
  // So the caller has no empty file to clean up.
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(FetchTest, DownloadIntoAMissingFolderNamesThePath) {
  server_.set("/f", FaultResponse::ok("data"));
  fs::path destination = dir_.path() / "no-such-folder" / "f.part";
  auto done = download_to_file(*client_, server_.url("/f"), destination, 4, hex_digest("data"), {});
  ASSERT_FALSE(done.has_value());
  // The error names the path, then the OS text with its error number.
  EXPECT_EQ(done.error(), destination.string() + ": No such file or directory (os error 2)");
}

TEST_F(FetchTest, DownloadReadErrorAndStalls) {
  FaultResponse stalled = FaultResponse::ok(sample(50'000));
  stalled.stall_after = 20'000;
  server_.set("/stall", stalled);
  auto config = test::test_http_config();
  config.read_timeout = 200ms;
  fs::path destination = dir_.path() / "s.part";
  auto done = download_to_file(*test::make_test_client(config), server_.url("/stall"), destination,
                               50'000, hex_digest(stalled.body), {});
  ASSERT_FALSE(done.has_value());
  // Unlike get_to_memory, a download's read error is prefixed with "download" instead of the URL.
  EXPECT_EQ(done.error(), "download: timed out waiting for data (200 ms)");
}

TEST_F(FetchTest, ProgressIsThrottledWhileReadsTrickleIn) {
  // 60 pieces, one every 10 ms: reports come every 120 ms, not after every read.
  std::string data = sample(60 * 1000);
  FaultResponse slow = FaultResponse::ok(data);
  // 1000-byte pieces with 10 ms between them make roughly 600 ms of trickling reads.
  slow.piece_size = 1000;
  slow.piece_pause = 10ms;
  server_.set("/slow", slow);
  Reports reports;
  std::vector<std::chrono::steady_clock::time_point> times;
  auto callback = [&](const DownloadProgress& p) {
    reports.seen.push_back(p);
    times.push_back(std::chrono::steady_clock::now());
  };
  auto started = std::chrono::steady_clock::now();
  auto done = download_to_file(*client_, server_.url("/slow"), dir_.path() / "p.part", data.size(),
                               hex_digest(data), callback);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_GE(reports.seen.size(), 4u);
  // One report per 120 ms, the one at the expected size and the final one; far fewer than the
  // 60 reads.
  EXPECT_LE(reports.seen.size(), static_cast<std::size_t>(took / 120ms) + 2);
  EXPECT_LT(reports.seen.size(), 20u);
  // In-loop reports before the size is reached are at least 120 ms apart (seen from here, with
  // some slack for the time the callback takes to be called).
  for (std::size_t i = 1; i + 2 < reports.seen.size(); ++i) {
    // The loop stops before the last two reports, which may come close together, and checks that
    // downloaded grows at each throttled report.
    EXPECT_GE(times[i] - times[i - 1], 100ms) << i;
    EXPECT_LT(reports.seen[i - 1].downloaded, reports.seen[i].downloaded);
  }
  EXPECT_EQ(reports.seen.back().downloaded, data.size());
}

// From the cases: with last at 0.0 the speed is bytes over elapsed, else 0.3 of the new rate plus
// 0.7 of last. 1000 bytes in 250 ms is 4000, blended with 2000 gives 2600. Under 1 ms counts as 1
// ms, so 5 bytes in 10 µs give 5000; 3,000,000,000 bytes, beyond 32 bits, give 2e9 in 1.5 s; zero
// bytes decay 100 to 70.
TEST(SmoothedSpeed, FirstIsMeasuredLaterAreBlended) {
  struct Case {
    double last;
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    double expected;
  } cases[] = {
      {0.0, 1000, 500ms, 2000.0},
      {2000.0, 1000, 250ms, 0.3 * 4000.0 + 0.7 * 2000.0},
      {0.0, 5, 10us, 5000.0},  // at least 1 ms
      {0.0, 3'000'000'000, 1500ms, 2'000'000'000.0},
      {100.0, 0, 1s, 70.0},
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ allows a few units of rounding, since 0.3 * 4000 + 0.7 * 2000 need not be
    // exact in binary.
    EXPECT_DOUBLE_EQ(smoothed_speed(c.last, c.bytes, c.elapsed), c.expected);
  }
}

}  // namespace
}  // namespace qlm
