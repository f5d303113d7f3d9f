/*
 * Stops the current process at a named point, only in test-seam builds whose QLM_TEST_STOP_AT
 * equals that point exactly.
 */
#include "zo_launcher/stop_point.h"

#include "platform/env.h"
#include "platform/process.h"
#include "zo_launcher/build_info.h"

namespace qlm {

void stop_point(std::string_view point) {
  if (!build::kTestSeams) return;
  std::optional<std::string> wanted = platform::get_env("QLM_TEST_STOP_AT");
  if (wanted && *wanted == point) platform::stop_current_process();
}

}  // namespace qlm
