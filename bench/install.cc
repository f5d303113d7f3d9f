// Benchmark (run by hand): installs a synthetic game from the loopback HTTPS feed, once as a zip
// and once as a tar.gz archive, and times the shell pipeline a user would otherwise run on the
// same data (curl -o, sha256sum of the archive, unzip -q or tar xzf, sha256sum -c of every
// file). Prints both times, their ratio and the install's peak memory.
//
//   bench_install [--mib 1024] [--files 2000] [--rounds 2] [--format zip|tar.gz|both]
//
// The install runs in a child process of its own (this program started again with --child), so
// that its peak resident memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/game_feed.h"
#include "tests/support/https_server.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/files.h"
#include "zo_launcher/install.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// xorshift64*: fast deterministic bytes.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
};

// Writes `size` bytes to `path`: random bytes, or text of words (compresses about 3:1).
void write_synthetic(const fs::path& path, std::uint64_t size, bool compressible, Random& random) {
  // The 256 two-word pairs, each followed by a space, are built once on the first call and shared
  // by every later call.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    const char* base[] = {"quell", "moor", "stone", "river", "sword", "ember", "gale", "thorn",
                          "ash", "vale", "crown", "frost", "hollow", "keep", "raven", "spire"};
    for (const char* a : base) {
      for (const char* b : base) w.push_back(fmt::format("{}{} ", a, b));
    }
    return w;
  }();
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::string buffer;
  // Text chunks append whole words and can run a few bytes past `chunk`; only `chunk` bytes are
  // written, so the overshoot is dropped, not carried into the next chunk.
  buffer.reserve((1 << 20) + 64);
  while (size > 0) {
    buffer.clear();
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));
    if (compressible) {
      while (buffer.size() < chunk) {
        std::uint64_t r = random.next();
        buffer += words[r % words.size()];
        // The top bits choose, about one time in seven, to follow the word with a number from 0 to
        // 99999.
        if ((r >> 32) % 7 == 0) buffer += fmt::format("{} ", (r >> 40) % 100000);
      }
    } else {
      // The extra 8 bytes let the last 8-byte copy run past `chunk`. For example, with chunk = 13
      // the copy at i = 8 fills bytes 8 to 15, which fit in 21.
      buffer.resize(chunk + 8);
      for (std::size_t i = 0; i < chunk; i += 8) {
        std::uint64_t r = random.next();
        std::memcpy(buffer.data() + i, &r, 8);
      }
    }
    std::fwrite(buffer.data(), 1, chunk, file);
    size -= chunk;
  }
  std::fclose(file);
}

// A game of `count` files, `total` bytes in all, every other file compressible.
void make_game(const fs::path& folder, std::uint64_t total, int count) {
  // A fixed, non-zero seed, so every run builds the same game.
  Random random{0x9E3779B97F4A7C15ULL};
  std::vector<double> weights;
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    // Weights run from 0.05 to about 4.04. Cubing a uniform value skews them toward small files
    // with a few large ones; for example, 0.5 gives 0.05 + 0.125 * 4 = 0.55.
    double w = 0.05 + std::pow(static_cast<double>(random.next() % 1000) / 1000.0, 3) * 4;
    weights.push_back(w);
    sum += w;
  }
  std::uint64_t written = 0;
  for (int i = 0; i < count; ++i) {
    // Sizes are truncated down, so the last file takes the remainder and the sizes add up to
    // exactly `total`.
    std::uint64_t size = i + 1 == count ? total - written
                                        : static_cast<std::uint64_t>(weights[i] / sum * total);
    // File 0 is the client; the others go 100 to a folder, so i = 250 becomes
    // data/pack02/asset0250.pak.
    fs::path path = i == 0 ? folder / "zo_client"
                           : folder / fmt::format("data/pack{:02}/asset{:04}.pak", i / 100, i);
    // Even indexes are compressible, so zo_client is text. One generator is shared across all
    // files, so no two files have the same content.
    write_synthetic(path, size, i % 2 == 0, random);
    written += size;
  }
  fs::permissions(folder / "zo_client", fs::perms::owner_exec, fs::perm_options::add);
}

struct InstallRun {
  double seconds = 0;
  // ru_maxrss of the child, in KiB as Linux reports it.
  long peak_kib = 0;
  bool ok = false;
};

// Runs this program with --child to install the manifest's version into `data_dir`.
InstallRun run_install_child(const fs::path& data_dir, const qlm::Manifest& m) {
  // Uses the first platform's asset and dereferences files_url and files_sha256, so the manifest
  // must have at least one platform with both fields set.
  const qlm::Asset& a = m.platforms.begin()->second;
  // The order must match the indexes child_main reads: argv[2] is the data folder through argv[9]
  // for the publication time, ten arguments with "--child", which main checks.
  std::vector<std::string> args = {"/proc/self/exe", "--child", data_dir.string(), m.version,
                                   a.url, std::to_string(a.size), a.sha256, *a.files_url,
                                   *a.files_sha256, std::to_string(m.published_unix)};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  // The child execs this same program. If execv fails the child exits 127, which counts as a
  // failed run. The time includes process start-up.
  pid_t child = fork();
  if (child == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 both reaps the child and fills `usage` with its resource use, which gives the peak
  // memory.
  wait4(child, &status, 0, &usage);
  InstallRun run;
  run.seconds = seconds_since(start);
  run.peak_kib = usage.ru_maxrss;
  // Only a normal exit with status 0 counts; death by a signal is a failure.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Rebuilds the manifest from the arguments under kTestPlatform and installs it with the test
// settings for the given data folder.
int child_main(char** argv) {
  qlm::Manifest m;
  m.schema = 1;
  m.kind = "game";
  m.channel = "stable";
  m.version = argv[3];
  m.published_unix = std::stoull(argv[9]);
  qlm::Asset a;
  a.url = argv[4];
  a.size = std::stoull(argv[5]);
  a.sha256 = argv[6];
  a.files_url = argv[7];
  a.files_sha256 = argv[8];
  m.platforms.emplace(std::string(qlm::test::kTestPlatform), a);
  qlm::LauncherSettings settings = qlm::test::install_settings(argv[2]);
  auto start = Clock::now();
  auto last = start;
  std::string stages;
  auto result = qlm::install_game_version(
      settings, *settings.http_client,
      qlm::InstallJob{m, std::string(qlm::test::kTestPlatform), "stable", false},
      [&](qlm::InstallStage stage) {
        if (!stages.empty()) stages += fmt::format(" {:.2f} s,", seconds_since(last));
        stages += fmt::format(" {}", qlm::install_stage_name(stage));
        last = Clock::now();
      },
      [](const qlm::DownloadProgress&) {});
  stages += fmt::format(" {:.2f} s (with the flush to disk, activation and clean-up)", seconds_since(last));
  if (!result) {
    std::fprintf(stderr, "install failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("    install stages:%s\n", stages.c_str());
  return 0;
}

struct PipelineRun {
  double seconds = 0;
  std::string detail;
  bool ok = false;
};

// curl -o, sha256sum of the archive, unzip -q or tar xzf, sha256sum -c of every file.
PipelineRun run_pipeline(const fs::path& work, const std::string& url, const std::string& sha256,
                         bool zip, const fs::path& checks) {
  fs::create_directories(work / "out");
  fs::path archive = work / (zip ? "game.zip" : "game.tar.gz");
  PipelineRun run;
  // Each step adds its time to the total and to `detail`, then throws on a non-zero exit, so a
  // failing tool ends the benchmark through an uncaught exception.
  auto step = [&](const char* name, std::vector<std::string> argv, std::optional<fs::path> cwd) {
    qlm::test::RunOptions options;
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(3600);
    auto start = Clock::now();
    auto result = qlm::test::run_program(argv, options);
    double s = seconds_since(start);
    run.seconds += s;
    run.detail += fmt::format(" {} {:.2f} s,", name, s);
    if (result.exit_code != 0) throw std::runtime_error(fmt::format("{} failed: {}", name, result.err));
    return result;
  };
  step("curl", {"/usr/bin/curl", "-sS", "--cacert", (qlm::test::test_pki() / "test-ca.pem").string(),
                "-o", archive.string(), url}, std::nullopt);
  auto sum = step("sha256sum", {"/usr/bin/sha256sum", archive.string()}, std::nullopt);
  // sha256sum prints the 64 hex characters of the digest first, and these are compared with the
  // manifest's digest.
  if (sum.out.substr(0, 64) != sha256) throw std::runtime_error("archive digest differs");
  if (zip) {
    step("unzip", {"/usr/bin/unzip", "-q", archive.string(), "-d", (work / "out").string()},
         std::nullopt);
  } else {
    step("tar", {"/bin/tar", "xzf", archive.string(), "-C", (work / "out").string()}, std::nullopt);
  }
  // Runs in `out`, so the relative paths in the checksum file resolve to the extracted files.
  step("sha256sum -c", {"/usr/bin/sha256sum", "--quiet", "-c", checks.string()}, work / "out");
  run.ok = true;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") {
    // Child mode needs exactly the ten arguments run_install_child passes; anything else exits
    // with status 2.
    if (argc != 10) return 2;
    return child_main(argv);
  }
  std::uint64_t mib = 1024;
  int files = 2000;
  int rounds = 2;
  std::string format = "both";
  // Options are read in pairs. An unknown key, or a last key with no value, is ignored; a
  // non-numeric value makes stoull or stoi throw.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--mib") mib = std::stoull(argv[i + 1]);
    if (key == "--files") files = std::stoi(argv[i + 1]);
    if (key == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (key == "--format") format = argv[i + 1];
  }

  qlm::test::TempDir game;
  auto start = Clock::now();
  make_game(game.path(), mib << 20, files);
  std::printf("synthetic game: %d files, %llu MiB, made in %.1f s\n", files,
              static_cast<unsigned long long>(mib), seconds_since(start));

  qlm::test::GameFeed feed;
  // Zip is published as 1.0.0 and tar.gz as 2.0.0; --format skips the other one.
  for (bool zip : {true, false}) {
    if (format != "both" && format != (zip ? "zip" : "tar.gz")) continue;
    start = Clock::now();
    qlm::Manifest m = feed.publish_folder(zip ? "1.0.0" : "2.0.0", game.path(),
                                          zip ? qlm::test::ArchiveFormat::Zip
                                              : qlm::test::ArchiveFormat::TarGz);
    const qlm::Asset& a = m.platforms.begin()->second;
    std::printf("\n%s archive: %.1f MiB, made in %.1f s\n", zip ? "zip" : "tar.gz",
                static_cast<double>(a.size) / (1 << 20), seconds_since(start));
    // The checksum file that sha256sum -c reads, from the published file list.
    auto list = qlm::parse_file_list(qlm::test::read_file(feed.root() / fmt::format("{}.files.json", m.version)),
                                     "zo_client");
    if (!list) throw std::runtime_error(list.error());
    qlm::test::TempDir scratch;
    fs::path checks = scratch.path() / "SHA256SUMS";
    {
      std::ofstream out(checks);
      for (const auto& [key, entry] : *list) out << entry.sha256 << "  " << key << "\n";
    }

    // Each format keeps the best time of each side over all rounds and the largest peak memory.
    double best_pipeline = 1e9, best_install = 1e9;
    long peak = 0;
    for (int round = 0; round < rounds; ++round) {
      fs::path work = scratch.path() / "pipeline";
      PipelineRun p = run_pipeline(work, a.url, a.sha256, zip, checks);
      // The work folder and the data folder are removed after each use, so every round starts with
      // nothing on disk.
      fs::remove_all(work);
      std::printf("  round %d pipeline %.2f s:%s\n", round + 1, p.seconds, p.detail.c_str());
      // The child inherits stdout, so the flush keeps this line ahead of the child's stage line.
      std::fflush(stdout);
      fs::path data = scratch.path() / "data";
      InstallRun i = run_install_child(data, m);
      fs::remove_all(data);
      // A failed install ends the benchmark with status 1 and prints no summary.
      if (!i.ok) return 1;
      std::printf("  round %d install  %.2f s, peak memory %.1f MiB\n", round + 1, i.seconds,
                  static_cast<double>(i.peak_kib) / 1024);
      best_pipeline = std::min(best_pipeline, p.seconds);
      best_install = std::min(best_install, i.seconds);
      peak = std::max(peak, i.peak_kib);
    }
    // The install is judged against the best pipeline time; a ratio at or below 0.70 meets the
    // target.
    std::printf("%s: install %.2f s, pipeline %.2f s, ratio %.2f (target <= 0.70), peak memory "
                "%.1f MiB (target <= 64)\n",
                zip ? "zip" : "tar.gz", best_install, best_pipeline, best_install / best_pipeline,
                static_cast<double>(peak) / 1024);
  }
  return 0;
}
