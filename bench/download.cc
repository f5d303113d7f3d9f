// Download benchmark: a 1 GiB file from nginx on 127.0.0.1, once with download_to_file (size
// and SHA-256 checked on the way, flushed to disk) and once with `curl -o` followed by
// `sha256sum`, the pair a user would otherwise run. Prints both wall times, their ratio and
// this process's peak memory. Run by hand: build/bench/bench_download [size in MiB]
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/sha256.h"
#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/fetch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes `mib` MiB of varied bytes and gives their SHA-256, in 1 MiB pieces.
std::string make_file(const fs::path& path, std::size_t mib) {
  std::vector<char> block(1 << 20);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  qlm::platform::Sha256 digest;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + j, &x, 8);
    }
    digest.update(block.data(), block.size());
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return qlm::platform::to_hex(digest.finish());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  qlm::test::TempDir dir;
  fs::create_directories(dir.path() / "www");
  fs::path source = dir.path() / "www" / "game.zip";
  std::string sha256 = make_file(source, mib);
  std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
  qlm::test::HttpsServer server(dir.path() / "www");
  std::string url = server.url("/game.zip");

  // Ours.
  auto client = qlm::test::make_test_client();
  std::uint64_t reports = 0;
  auto start = Clock::now();
  auto done = qlm::download_to_file(*client, url, dir.path() / "ours.part", size, sha256,
                                    [&](const qlm::DownloadProgress&) { ++reports; });
  double ours = seconds_since(start);
  if (!done) {
    fmt::print(stderr, "download_to_file failed: {}\n", done.error());
    return 1;
  }
  fs::remove(dir.path() / "ours.part");

  // curl -o, then sha256sum.
  std::string curl_out = (dir.path() / "curl.part").string();
  start = Clock::now();
  auto curl = qlm::test::run_program({"/usr/bin/curl", "-sS", "--fail", "--cacert",
                                      (qlm::test::test_pki() / "test-ca.pem").string(), "-o",
                                      curl_out, url});
  double curl_time = seconds_since(start);
  auto sum = qlm::test::run_program({"/usr/bin/sha256sum", curl_out});
  double pair = seconds_since(start);
  if (curl.exit_code != 0 || sum.exit_code != 0 || !sum.out.starts_with(sha256)) {
    fmt::print(stderr, "curl/sha256sum failed: {}{}\n", curl.err, sum.err);
    return 1;
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("file: {} MiB from nginx on 127.0.0.1 over TLS\n", mib);
  fmt::print("download_to_file:    {:.3f} s ({:.0f} MiB/s, {} progress reports)\n", ours,
             static_cast<double>(mib) / ours, reports);
  fmt::print("curl -o + sha256sum: {:.3f} s (curl {:.3f} s, sha256sum {:.3f} s)\n", pair, curl_time,
             pair - curl_time);
  fmt::print("ratio ours/pair:     {:.2f} (target <= 0.80)\n", ours / pair);
  fmt::print("peak memory (ours):  {:.1f} MiB (target <= 32 MiB)\n",
             static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
