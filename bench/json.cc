// Reading speed of the JSON records: a 1 MiB update list and a 4 MiB file list (the callers'
// limits), and the pretty writer. Run by hand: build/bench/bench_json
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zo_launcher/records.h"

namespace {

// Runs `run` twenty times and keeps the fastest time in seconds, so a single run slowed by a cold
// cache or a pause in scheduling does not count.
template <class F>
double best_seconds(F&& run) {
  // 1e9 seconds is far above any real run, so the first measurement always replaces it.
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

std::string big_manifest() {
  std::string doc = R"({"schema":1,"kind":"game","channel":"stable","version":"1.2.3",)"
                    R"("published_unix":1700000000,"news":[)";
  // Items are appended until the text passes 1,000,000 bytes, so the document ends just over that
  // size.
  for (int i = 0; doc.size() < 1000000; ++i) {
    if (i > 0) doc += ',';
    doc += fmt::format(R"({{"date":"{} May","text":"Caf\u00e9 news number {} with some text \")"
                       R"(quoted\" and more text to read","link":"https://h/news/{}"}})",
                       i % 28 + 1, i, i);
  }
  doc += R"(],"platforms":{"windows-x86_64":{"url":"https://h/a.zip","size":1,"sha256":"ab"}}})";
  return doc;
}

std::string big_file_list() {
  std::string doc = R"({"files":[)";
  // Entries are added until the list passes 4,000,000 bytes; each hash is 64 copies of one letter
  // from a to f, chosen by i % 6.
  for (int i = 0; doc.size() < 4000000; ++i) {
    if (i > 0) doc += ',';
    doc += fmt::format(R"({{"path":"data/level{}/chunk_{}.pak","size":{},"sha256":"{}"}})", i % 50,
                       i, 1234567 + i, std::string(64, 'a' + i % 6));
  }
  doc += "]}";
  return doc;
}

}  // namespace

int main() {
  std::string manifest = big_manifest();
  double t = best_seconds([&] {
    // Aborting on failure keeps a failed read, which might return early, from being timed as a
    // full parse.
    if (!qlm::read_json_document<qlm::Manifest>(manifest)) std::abort();
  });
  std::printf("manifest %.2f MB: %.2f ms, %.0f MB/s\n", manifest.size() / 1e6, t * 1e3,
              manifest.size() / t / 1e6);

  std::string files = big_file_list();
  t = best_seconds([&] {
    if (!qlm::read_json_document<qlm::FilesJson>(files)) std::abort();
  });
  std::printf("file list %.2f MB: %.2f ms, %.0f MB/s\n", files.size() / 1e6, t * 1e3,
              files.size() / t / 1e6);

  t = best_seconds([&] {
    if (!qlm::read_json_document<qlm::Envelope>(manifest)) std::abort();
  });
  std::printf("envelope of the manifest (rest skipped): %.2f ms, %.0f MB/s\n", t * 1e3,
              manifest.size() / t / 1e6);

  qlm::NewsCache cache{1, {}};
  for (int i = 0; i < 5000; ++i) cache.items.push_back({"1 May", "some news text \"x\"", "l"});
  std::string written;
  // `written` lives outside the lambda so that the size printed below is that of the last run's
  // output.
  t = best_seconds([&] { written = qlm::write_pretty_json(cache); });
  std::printf("pretty writer %.2f MB: %.2f ms, %.0f MB/s\n", written.size() / 1e6, t * 1e3,
              written.size() / t / 1e6);
  return 0;
}
