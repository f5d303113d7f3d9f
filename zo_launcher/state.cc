#include "zo_launcher/state.h"

#include <chrono>

namespace qlm {

Result<InstalledState> load_installed_state(const std::filesystem::path&) {
  return InstalledState{};
}

Status save_installed_state(const std::filesystem::path&, const InstalledState&) {
  return fail("saving the state is not available yet");
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace qlm
