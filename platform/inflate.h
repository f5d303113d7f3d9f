// Deflate decoders for the game archives: gzip streams (tar.gz) and raw deflate data (zip
// entries), plus the CRC-32 that zip entries carry. ISA-L decodes when the build has it (about
// twice as fast as zlib here); zlib otherwise. A decoder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zo_launcher/result.h"

namespace qlm::platform {

enum class InflateFormat {
  Gzip,  // one gzip member: header, deflate data, trailer with CRC-32 and length checked
  Raw,   // bare deflate data
};

class Inflater {
 public:
  virtual ~Inflater() = default;

  // The next piece of compressed input; the caller keeps it alive until input_left() is 0 or
  // the next set_input.
  virtual void set_input(const void* data, std::size_t size) = 0;
  // The input not decoded yet; 0 after a decode error (nothing more is taken then).
  [[nodiscard]] virtual std::size_t input_left() const = 0;

  struct Step {
    std::size_t produced = 0;  // bytes written to the output
    bool ended = false;        // the stream (for gzip: the member) is complete
  };
  // Decodes into up to `size` bytes at `out`. Producing nothing without the end means more
  // input is needed. Error: the decoder's text ("invalid deflate data", ...). A decode error is
  // kept: every later call gives the same error, without touching input or output, until reset.
  [[nodiscard]] virtual Result<Step> inflate(void* out, std::size_t size) = 0;

  // Starts a new stream of the same format with no input and no error; input left over (such as
  // the next gzip member) must be given again with set_input.
  virtual void reset() = 0;
};

// A decoder with ISA-L where the build has it, otherwise zlib.
[[nodiscard]] std::unique_ptr<Inflater> make_inflater(InflateFormat format);
// Always zlib (the fallback, also for tests).
[[nodiscard]] std::unique_ptr<Inflater> make_zlib_inflater(InflateFormat format);
// Whether make_inflater decodes with ISA-L.
[[nodiscard]] bool inflater_uses_isal();

// The CRC-32 (ISO-HDLC, as zip and gzip use it) of `size` bytes, continuing from `crc`
// (0 for the start).
[[nodiscard]] std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace qlm::platform
