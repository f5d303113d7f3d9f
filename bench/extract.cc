// Extraction and verification benchmark: a synthetic game (a few large files and many small
// ones, half of each compressible) packed by the real zip and GNU tar. Times extract_archive
// against `unzip -q` and `tar xzf`, and verify_game_folder against `sha256sum -c`, each after a
// warm-up run (the page cache holds the data). Prints the times and the ratios.
// Run by hand: build/bench/bench_extract [size in MiB, default 512]
#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "tests/support/archives.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "zo_launcher/archive.h"
#include "zo_launcher/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall seconds on the steady clock, which does not jump when the system time is changed.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Half random bytes, half text: deflate gets roughly 2:1 on the whole.
std::string content(std::size_t size, std::mt19937_64& random) {
  // The string is filled 8 bytes at a time and alternates every 64 KiB: pieces where i / 65536 is
  // even get raw random bytes, odd ones get text. For example, i = 70000 gives 70000 / 65536 = 1,
  // so that piece is text.
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t x = random();
    if ((i / 65536) % 2 == 0) {
      // The min keeps the last copy inside the string when size is not a multiple of 8.
      std::memcpy(data.data() + i, &x, std::min<std::size_t>(8, size - i));
    } else {
      // Each byte is one of the 16 characters of the literal, picked by the low 4 bits of x
      // shifted by j.
      for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = "game asset text "[(x >> j) % 16];
    }
  }
  return data;
}

// Runs a tool in `cwd` with a 600 s limit. A non-zero exit prints the tool's stderr and ends the
// whole benchmark with status 1.
void run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
  qlm::test::RunOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(600);
  auto result = qlm::test::run_program(argv, options);
  if (result.exit_code != 0) {
    fmt::print(stderr, "{} failed: {}\n", argv[0], result.err);
    std::exit(1);
  }
}

// Runs `f` twice and keeps the faster time, so the first run serves as the warm-up that fills the
// page cache. The 1e9 start means the first measured time always replaces it.
template <class F>
double best_of_two(F&& f) {
  double best = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0, which leaves only zo_client, since both loops below stop at
  // once.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  qlm::test::TempDir dir;
  std::mt19937_64 random(42);
  qlm::test::GameFiles files;
  files["zo_client"] = content(3 << 20, random);
  std::size_t total = files["zo_client"].size();
  // Adds 64 MiB files until at least half the size is reached. With 512 MiB the target is 256 MiB;
  // starting from 3 MiB, four files bring it to 259 MiB.
  for (int i = 0; total < mib * (1 << 20) / 2; ++i) {
    files[fmt::format("data/big{}.pak", i)] = content(64 << 20, random);
    total += 64 << 20;
  }
  for (int i = 0; total < mib * (1 << 20); ++i) {
    // Small files run from 40,000 to 129,999 bytes and are spread over 100 folders by i % 100. The
    // next line looks the same key up again to add its size.
    files[fmt::format("data/small/{:03}/{}.bin", i % 100, i)] = content(40'000 + i % 90'000, random);
    total += files[fmt::format("data/small/{:03}/{}.bin", i % 100, i)].size();
  }
  const fs::path source = dir.path() / "source";
  qlm::test::write_game_files(source, files);
  const qlm::FileList list = qlm::test::file_list_of(files);
  std::string sums;
  // The two-space "digest  path" form is what sha256sum -c reads; the paths are relative, so it
  // must run inside the extracted folder.
  for (const auto& [key, data] : files) sums += fmt::format("{}  {}\n", qlm::test::sha256_hex(data), key);
  qlm::test::write_file(dir.path() / "SHA256SUMS", sums);
  // Frees the in-memory contents before any timing starts; `list` and SHA256SUMS already hold what
  // verification needs.
  files.clear();
  fmt::print("{} files, {} MiB\n", list.size(), total >> 20);

  const fs::path zip = dir.path() / "game.zip", tgz = dir.path() / "game.tar.gz";
  // Run from inside `source` with ".", so the archive holds relative paths; -X leaves out the
  // extra file attributes.
  run_tool({"/usr/bin/zip", "-q", "-r", "-X", zip.string(), "."}, source);
  run_tool({"/usr/bin/tar", "-czf", tgz.string(), "."}, source);
  fmt::print("zip {} MiB, tar.gz {} MiB\n", fs::file_size(zip) >> 20, fs::file_size(tgz) >> 20);

  const fs::path out = dir.path() / "out";
  // Empties `out` first, so each extraction writes into a missing folder rather than over an
  // earlier one.
  auto ours = [&](const fs::path& archive, qlm::ArchiveKind kind) {
    fs::remove_all(out);
    auto result = qlm::extract_archive(archive, kind, out, list);
    if (!result) {
      fmt::print(stderr, "extract: {}\n", result.error());
      std::exit(1);
    }
  };
  // Recreates `out` empty and runs the tool with `out` as its working directory, which is where
  // unzip and tar put the files.
  auto tool = [&](std::vector<std::string> argv) {
    fs::remove_all(out);
    fs::create_directories(out);
    run_tool(argv, out);
  };
  const double zip_ours = best_of_two([&] { ours(zip, qlm::ArchiveKind::Zip); });
  const double zip_tool = best_of_two([&] { tool({"/usr/bin/unzip", "-q", zip.string()}); });
  const double tgz_ours = best_of_two([&] { ours(tgz, qlm::ArchiveKind::TarGz); });
  const double tgz_tool = best_of_two([&] { tool({"/usr/bin/tar", "xzf", tgz.string()}); });
  // The folder last held tar's output; this refills it with extract_archive, so the verification
  // below reads files written by this code.
  ours(zip, qlm::ArchiveKind::Zip);
  const double verify_ours = best_of_two([&] {
    auto result = qlm::verify_game_folder(out, list);
    if (!result) {
      fmt::print(stderr, "verify: {}\n", result.error());
      std::exit(1);
    }
  });
  // Runs in `out`, so the relative paths in SHA256SUMS resolve to the extracted files.
  const double verify_tool = best_of_two(
      [&] { run_tool({"/usr/bin/sha256sum", "--quiet", "-c", (dir.path() / "SHA256SUMS").string()}, out); });

  // A ratio below 1 means extract_archive or verify_game_folder beat the tool.
  fmt::print("extract zip:    {:.3f} s   unzip -q:     {:.3f} s   ratio {:.2f}\n", zip_ours, zip_tool,
             zip_ours / zip_tool);
  fmt::print("extract tar.gz: {:.3f} s   tar xzf:      {:.3f} s   ratio {:.2f}\n", tgz_ours, tgz_tool,
             tgz_ours / tgz_tool);
  fmt::print("verify:         {:.3f} s   sha256sum -c: {:.3f} s   ratio {:.2f}\n", verify_ours,
             verify_tool, verify_ours / verify_tool);
  return 0;
}
