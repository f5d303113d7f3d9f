#include "zo_launcher/console.h"

namespace qlm {

void print_line(std::FILE* stream, std::string_view text) noexcept {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
  // A stream that failed once is tried again for the next line (a full disk may have room by
  // then); the error flag would otherwise stay set for good.
  std::clearerr(stream);
}

}  // namespace qlm
