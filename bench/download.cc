// Download benchmark: a 1 GiB file from nginx on 127.0.0.1, once with download_to_file (size
// and SHA-256 checked on the way, flushed to disk) and once with `curl -o` followed by
// `sha256sum`, the pair a user would otherwise run. Prints both wall times, their ratio and
// this process's peak memory.
//
// Then the hostile server: a gzip bomb of several GiB of zeros (a few MB on the wire), sent with
// "Transfer-Encoding: gzip, chunked" as an update list, a file list and a game archive, and with
// "Content-Encoding: gzip" as a game archive. Each request runs in a fresh process of this
// program, which prints its outcome, its time and its own peak memory (target under 32 MiB).
//
// Run by hand: build/bench/bench_download [size in MiB, 0 to skip] [bomb size in GiB]
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "tests/support/archives.h"
#include "tests/support/fault_server.h"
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

// This program's own peak resident memory since it started (VmHWM: unlike ru_maxrss it does not
// carry the forking parent's size over the exec).
double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1.0;
}

// One request against the hostile server, in this process: "{outcome}|{seconds}|{peak MiB}".
int bomb_client(const std::string& kind, const std::string& url, const fs::path& dir) {
  auto client = qlm::test::make_test_client();
  auto start = Clock::now();
  std::string outcome;
  if (kind == "list" || kind == "files") {
    auto body = qlm::get_to_memory(*client, url, kind == "list" ? 1'048'576 : 4'194'304);
    outcome = body ? fmt::format("{} bytes", body->size()) : body.error();
  } else {
    auto done = qlm::download_to_file(*client, url, dir / "game.part", 250, std::string(64, '0'),
                                      [](const qlm::DownloadProgress&) {});
    outcome = done ? "downloaded" : done.error();
  }
  fmt::print("{}|{:.3f}|{:.1f}\n", outcome, seconds_since(start), peak_mib());
  return 0;
}

void run_bombs(std::uint64_t gib) {
  const std::string bomb = qlm::test::gzip_of_zeros(gib << 30);
  qlm::test::FaultServer server;
  server.set("/te", qlm::test::FaultResponse::chunked({"Transfer-Encoding: gzip, chunked"}, bomb));
  server.set("/ce", qlm::test::FaultResponse::chunked({"Content-Encoding: gzip"}, bomb));
  qlm::test::TempDir dir;
  fmt::print("\ngzip bomb: {} GiB of zeros, {:.1f} MB on the wire; each request in a fresh process\n",
             gib, static_cast<double>(bomb.size()) / 1e6);
  struct Row {
    const char* name;
    const char* kind;
    const char* path;
  } rows[] = {
      {"Transfer-Encoding gzip, update list", "list", "/te"},
      {"Transfer-Encoding gzip, file list  ", "files", "/te"},
      {"Transfer-Encoding gzip, game (250) ", "game", "/te"},
      {"Content-Encoding gzip, game (250)  ", "game", "/ce"},
  };
  for (const Row& row : rows) {
    auto r = qlm::test::run_program({"/proc/self/exe", "--bomb-client", row.kind,
                                     server.url(row.path), dir.path().string()});
    std::string line = r.out.substr(0, r.out.find('\n'));
    std::size_t a = line.rfind('|', line.rfind('|') - 1);
    std::size_t b = line.rfind('|');
    if (r.exit_code != 0 || a == std::string::npos) {
      fmt::print("{}: failed (exit {}): {}{}\n", row.name, r.exit_code, r.out, r.err);
      continue;
    }
    fmt::print("{}: {} s, peak {} MiB (target < 32 MiB): {}\n", row.name, line.substr(a + 1, b - a - 1),
               line.substr(b + 1), line.substr(0, a));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bomb-client") return bomb_client(argv[2], argv[3], argv[4]);
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t bomb_gib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  if (mib == 0) {
    run_bombs(bomb_gib);
    return 0;
  }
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
  run_bombs(bomb_gib);
  return 0;
}
