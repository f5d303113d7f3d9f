// The deflate decoders: ISA-L (where built in) and the zlib fallback behave alike.
#include "platform/inflate.h"

#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/archives.h"

namespace qlm::platform {
namespace {

using Factory = std::function<std::unique_ptr<Inflater>(InflateFormat)>;

// Lists the zlib decoder first and adds the ISA-L decoder only when inflater_uses_isal() reports
// it built in, so each test below runs once per available decoder, labelled by its name.
std::vector<std::pair<std::string, Factory>> decoders() {
  std::vector<std::pair<std::string, Factory>> all = {{"zlib", make_zlib_inflater}};
  if (inflater_uses_isal()) all.emplace_back("isal", make_inflater);
  return all;
}

// Builds text of exactly `size` bytes that is the same on every run for a given seed: words with
// numbers below 1000, about one separator in seven a newline, and the last word cut short by the
// resize.
std::string sample(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += "word" + std::to_string(random() % 1000) + (random() % 7 == 0 ? "\n" : " ");
  }
  text.resize(size);
  return text;
}

// Decodes one stream from `input` in small output steps; gives the output and leaves the rest of
// the input in the decoder.
std::string decode_stream(Inflater& inflater, std::size_t out_step) {
  std::string out;
  // The output buffer holds only `out_step` bytes, so a long stream takes many calls, each filling
  // at most that much.
  std::string buffer(out_step, '\0');
  while (true) {
    auto step = inflater.inflate(buffer.data(), buffer.size());
    // A failed step counts as a test failure and ends the loop, returning what was decoded up to
    // then.
    EXPECT_TRUE(step) << (step ? "" : step.error());
    if (!step) return out;
    out.append(buffer.data(), step->produced);
    if (step->ended) return out;
    // No output, no input left and no end means the stream was cut short; without this check the
    // loop would never stop.
    if (step->produced == 0 && inflater.input_left() == 0) {
      ADD_FAILURE() << "input ran out before the end";
      return out;
    }
  }
}

TEST(Inflate, GzipMembersEndWhereTheNextBegins) {
  // The first member needs many 4096-byte steps; the second is small.
  const std::string first = sample(300'000, 1), second = sample(5'000, 2);
  const std::string input = test::gzip_bytes(first) + test::gzip_bytes(second);
  // The second member is compressed again only to learn its length, which relies on gzip_bytes
  // giving the same bytes for the same text.
  const std::size_t second_size = test::gzip_bytes(second).size();
  for (const auto& [name, make] : decoders()) {
    SCOPED_TRACE(name);
    auto inflater = make(InflateFormat::Gzip);
    inflater->set_input(input.data(), input.size());
    EXPECT_EQ(decode_stream(*inflater, 4096), first);
    // Once the first member ends, exactly the second member's bytes must still be unread, so the
    // decoder may not take input past a member's end.
    EXPECT_EQ(inflater->input_left(), second_size);
    inflater->reset();
    // A reset drops the remaining input along with the decoding state.
    EXPECT_EQ(inflater->input_left(), 0u);
    inflater->set_input(input.data() + input.size() - second_size, second_size);
    // A 70,000-byte step is larger than the 5,000-byte text, so this member can decode in a single
    // call.
    EXPECT_EQ(decode_stream(*inflater, 70'000), second);
    EXPECT_EQ(inflater->input_left(), 0u);
  }
}

TEST(Inflate, RawDeflateInPieces) {
  const std::string text = sample(1'000'000, 3);
  const std::string zip = test::zip_bytes({{.name = "x", .content = text}});
  // The deflate data of the single entry sits between its local header and the directory.
  const std::size_t start = 30 + 1;
  // The first central directory header marks where the entry's deflate data stops.
  const std::size_t end = zip.find(std::string("PK\x01\x02", 4));
  const std::string deflated = zip.substr(start, end - start);
  for (const auto& [name, make] : decoders()) {
    SCOPED_TRACE(name);
    auto inflater = make(InflateFormat::Raw);
    std::string out, buffer(65536, '\0');
    std::size_t fed = 0;
    bool ended = false;
    while (!ended) {
      // New input goes in only once the last piece is used up, at most 777 bytes at a time, so
      // blocks and codes are split across many set_input calls.
      if (inflater->input_left() == 0 && fed < deflated.size()) {
        std::size_t piece = std::min<std::size_t>(777, deflated.size() - fed);
        inflater->set_input(deflated.data() + fed, piece);
        fed += piece;
      }
      auto step = inflater->inflate(buffer.data(), buffer.size());
      ASSERT_TRUE(step) << step.error();
      out.append(buffer.data(), step->produced);
      ended = step->ended;
      // Each round must end the stream, produce output, still hold input or have more to feed;
      // otherwise the loop would spin forever.
      ASSERT_TRUE(ended || step->produced > 0 || inflater->input_left() > 0 || fed < deflated.size());
    }
    EXPECT_EQ(out, text);
  }
}

TEST(Inflate, DamagedDataIsAnError) {
  for (const auto& [name, make] : decoders()) {
    SCOPED_TRACE(name);
    auto inflater = make(InflateFormat::Gzip);
    const std::string junk = "definitely not gzip";
    inflater->set_input(junk.data(), junk.size());
    char out[64];
    auto step = inflater->inflate(out, sizeof out);
    ASSERT_FALSE(step);
    // The error text names the format it failed on.
    EXPECT_TRUE(step.error().starts_with("gzip: ")) << step.error();

    // The gzip trailer's last eight bytes are the CRC-32 and then the length; size - 6 is the
    // third byte of the CRC, so the deflate data stays intact and only the check can fail.
    std::string gz = test::gzip_bytes(sample(10'000, 4));
    gz[gz.size() - 6] ^= 0x55;  // the trailer's CRC-32
    auto checked = make(InflateFormat::Gzip);
    checked->set_input(gz.data(), gz.size());
    std::string buffer(20'000, '\0');
    Result<Inflater::Step> last;
    // Decoding goes on until an error, the end or no input left, since a wrong CRC shows only once
    // the trailer is read.
    do {
      last = checked->inflate(buffer.data(), buffer.size());
    } while (last && !last->ended && checked->input_left() > 0);
    EXPECT_FALSE(last) << "a wrong gzip CRC-32 must be refused";
  }
}

// Damaged input in a heap block of its exact size, so that a decoder reading past it is caught by
// the sanitizer build: after the first error every call gives the same error and reads nothing;
// a reset clears the input and the error, and the decoder works again.
TEST(Inflate, DecodeErrorIsKeptUntilReset) {
  const std::string good_text = sample(200'000, 5);
  const std::string good = test::gzip_bytes(good_text);
  struct Damage {
    std::string name;
    std::string input;
  };
  std::vector<Damage> damages = {{"not gzip", "definitely not gzip, and a bit longer than that"}};
  // Eight bytes are inverted at each position; at good.size() - 6 the min() clamps the run to the
  // last six bytes, covering part of the CRC and the length field.
  for (std::size_t at : {std::size_t{12}, std::size_t{40}, good.size() / 2, good.size() - 6}) {
    std::string bad = good;
    for (std::size_t i = at; i < std::min(at + 8, bad.size()); ++i) bad[i] = static_cast<char>(~bad[i]);
    damages.push_back({"flipped at " + std::to_string(at), bad});
  }
  for (const auto& [name, make] : decoders()) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(name + ", " + damage.name);
      auto inflater = make(InflateFormat::Gzip);
      auto input = std::make_unique<char[]>(damage.input.size());
      std::memcpy(input.get(), damage.input.data(), damage.input.size());
      inflater->set_input(input.get(), damage.input.size());
      // Room for the whole good text and one byte more, so lack of output space cannot end the
      // loop before the error shows.
      std::string out(good_text.size() + 1, '\0');
      Result<Inflater::Step> step;
      std::size_t produced = 0;
      do {
        step = inflater->inflate(out.data() + produced, out.size() - produced);
        if (step) produced += step->produced;
      } while (step && !step->ended && (step->produced > 0 || inflater->input_left() > 0));
      ASSERT_FALSE(step) << "damaged input decoded";
      const std::string error = step.error();
      EXPECT_EQ(inflater->input_left(), 0u);
      for (int again = 0; again < 3; ++again) {
        auto later = inflater->inflate(out.data(), out.size());
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), error);
        EXPECT_EQ(inflater->input_left(), 0u);
      }
      input.reset();  // nothing of it may be touched any more

      inflater->reset();
      EXPECT_EQ(inflater->input_left(), 0u);
      // With no input after the reset, a call succeeds and produces nothing instead of repeating
      // the old error.
      auto empty = inflater->inflate(out.data(), out.size());
      ASSERT_TRUE(empty) << empty.error();
      EXPECT_EQ(empty->produced, 0u);
      inflater->set_input(good.data(), good.size());
      // The same decoder object then decodes an intact stream in full.
      EXPECT_EQ(decode_stream(*inflater, 65'536), good_text);
    }
  }
}

TEST(Crc32, MatchesTheCheckValue) {
  // 0xCBF43926 is the standard CRC-32 check value of "123456789"; the second line feeds the digits
  // in two parts, passing the first result in as the running value, and the third shows that no
  // data leaves a start of 0 unchanged.
  EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32(crc32(0, "12345", 5), "6789", 4), 0xCBF43926u);
  EXPECT_EQ(crc32(0, "", 0), 0u);
}

}  // namespace
}  // namespace qlm::platform
