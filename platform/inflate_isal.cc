/*
 * Decodes deflate data with ISA-L and computes CRC-32 with its gzip routine, built only when
 * QLM_HAVE_ISAL is defined. IsalInflater wraps one heap-held inflate_state: set_input points the
 * state at the caller's bytes, inflate points it at the caller's output and runs one library call,
 * and a decode error is stored as text so later calls repeat it. The format chosen at construction
 * picks gzip or raw parsing at every start, so reset keeps the same format.
 */
#ifdef QLM_HAVE_ISAL

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/inflate.h"

namespace qlm::platform {
namespace {

// Maps ISA-L return codes to short texts; an unlisted code keeps its number in the text.
std::string isal_error_text(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid deflate distance";
    case ISAL_INVALID_WRAPPER: return "not in gzip format";
    case ISAL_UNSUPPORTED_METHOD: return "unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM: return "checksum mismatch";
    case ISAL_NEED_DICT: return "deflate data needs a preset dictionary";
    default: return "invalid deflate data (code " + std::to_string(rc) + ")";
  }
}

class IsalInflater final : public Inflater {
 public:
  explicit IsalInflater(InflateFormat format)
      : format_(format), state_(std::make_unique<inflate_state>()) {
    start();
  }

  void set_input(const void* data, std::size_t size) override {
    state_->next_in = static_cast<uint8_t*>(const_cast<void*>(data));
    state_->avail_in = static_cast<uint32_t>(size);
  }
  std::size_t input_left() const override { return error_ ? 0 : state_->avail_in; }

  Result<Step> inflate(void* out, std::size_t size) override {
    // After an error ISA-L's input count is not to be trusted (it can wrap below zero), so the
    // library is not called again until a reset.
    if (error_) return fail(*error_);
    // avail_out is 32 bits, so a larger request is decoded as UINT32_MAX bytes and the caller sees
    // fewer produced.
    if (size > UINT32_MAX) size = UINT32_MAX;
    // Once the stream has finished, the library is not run again: every later call reports ended
    // with nothing produced.
    if (state_->block_state == ISAL_BLOCK_FINISH) return Step{0, true};
    state_->next_out = static_cast<uint8_t*>(out);
    state_->avail_out = static_cast<uint32_t>(size);
    int rc = ::isal_inflate(state_.get());
    if (rc != ISAL_DECOMP_OK) {
      std::string text = isal_error_text(rc);
      error_ = format_ == InflateFormat::Gzip ? "gzip: " + text : text;
      return fail(*error_);
    }
    // Produced is what the library did not leave free: a 4096-byte request with 1000 bytes left
    // gives 3096.
    return Step{size - state_->avail_out, state_->block_state == ISAL_BLOCK_FINISH};
  }

  // Reinitialising first and then clearing the input leaves no leftover bytes, so the caller must
  // give the rest again.
  void reset() override {
    start();
    set_input(nullptr, 0);
    error_.reset();
  }

 private:
  void start() {
    ::isal_inflate_init(state_.get());
    state_->crc_flag = format_ == InflateFormat::Gzip ? ISAL_GZIP : ISAL_DEFLATE;
  }

  InflateFormat format_;
  std::unique_ptr<inflate_state> state_;
  std::optional<std::string> error_;  // the decode error, kept until reset
};

}  // namespace

std::unique_ptr<Inflater> make_inflater(InflateFormat format) {
  return std::make_unique<IsalInflater>(format);
}

bool inflater_uses_isal() { return true; }

// Feeds the data in pieces of at most UINT32_MAX bytes, carrying the running CRC from one piece
// into the next.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    std::uint64_t piece = size > UINT32_MAX ? UINT32_MAX : size;
    crc = ::crc32_gzip_refl(crc, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return crc;
}

}  // namespace qlm::platform

#endif  // QLM_HAVE_ISAL
