#include "zo_launcher/startup.h"

#include <fmt/format.h>

namespace qlm {

int run_startup(const LaunchOptions& options, LauncherSettings settings,
                std::span<const std::string_view> args) {
  (void)settings;
  (void)args;
  const char* mode = options.uninstall ? "--uninstall" : options.headless ? "--headless" : "the window";
  fmt::print(stderr, "Quellmoor: {} is not available in this build yet\n", mode);
  return 1;
}

}  // namespace qlm
