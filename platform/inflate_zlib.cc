/*
 * Decodes deflate data with zlib, and when the build lacks ISA-L also supplies make_inflater and
 * crc32 from zlib. ZlibInflater owns one z_stream set up for a gzip or raw stream; set_input and
 * inflate only move its input and output pointers, and a decode error is kept as text until reset.
 * A failed setup is remembered and turns every inflate into an error.
 */
#include <zlib.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/inflate.h"

namespace qlm::platform {
namespace {

class ZlibInflater final : public Inflater {
 public:
  explicit ZlibInflater(InflateFormat format) : format_(format) {
    // 15 + 16: a gzip wrapper only; -15: raw deflate.
    ok_ = ::inflateInit2(&stream_, format == InflateFormat::Gzip ? 15 + 16 : -15) == Z_OK;
  }
  ~ZlibInflater() override {
    if (ok_) ::inflateEnd(&stream_);
  }
  // Copying is refused because two copies would share zlib's internal state and both would free
  // it.
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  void set_input(const void* data, std::size_t size) override {
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream_.avail_in = static_cast<uInt>(size);
  }
  std::size_t input_left() const override { return error_ ? 0 : stream_.avail_in; }

  Result<Step> inflate(void* out, std::size_t size) override {
    if (!ok_) return fail(std::string("the deflate decoder could not start"));
    if (error_) return fail(*error_);
    // avail_out is an unsigned int, so a larger request is capped at UINT_MAX bytes.
    if (size > UINT_MAX) size = UINT_MAX;
    stream_.next_out = static_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    int rc = ::inflate(&stream_, Z_NO_FLUSH);
    Step step{size - stream_.avail_out, rc == Z_STREAM_END};
    // Z_BUF_ERROR means no progress was possible; it is not kept as an error and shows as nothing
    // produced without the end.
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return step;
    if (rc == Z_NEED_DICT) {
      error_ = "deflate data needs a preset dictionary";
    } else if (rc == Z_MEM_ERROR) {
      error_ = "out of memory while decoding";
    } else {
      // zlib's own message is preferred; the fixed text covers a null msg.
      std::string message = stream_.msg != nullptr ? stream_.msg : "invalid deflate data";
      error_ = format_ == InflateFormat::Gzip ? "gzip: " + message : message;
    }
    return fail(*error_);
  }

  void reset() override {
    if (ok_) ::inflateReset(&stream_);
    set_input(nullptr, 0);
    error_.reset();
  }

 private:
  InflateFormat format_;
  z_stream stream_{};
  bool ok_ = false;
  std::optional<std::string> error_;  // the decode error, kept until reset
};

}  // namespace

std::unique_ptr<Inflater> make_zlib_inflater(InflateFormat format) {
  return std::make_unique<ZlibInflater>(format);
}

#ifndef QLM_HAVE_ISAL
std::unique_ptr<Inflater> make_inflater(InflateFormat format) { return make_zlib_inflater(format); }

bool inflater_uses_isal() { return false; }

// zlib's crc32 takes an unsigned int length, so large buffers go in pieces of at most UINT_MAX
// bytes, the CRC running on.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const Bytef*>(data);
  while (size > 0) {
    uInt piece = size > UINT_MAX ? UINT_MAX : static_cast<uInt>(size);
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes, piece));
    bytes += piece;
    size -= piece;
  }
  return crc;
}
#endif

}  // namespace qlm::platform
