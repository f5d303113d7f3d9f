/*
 * Ends the process, in test-seam builds only, when a comma-separated name in QLM_TEST_KILL_AT
 * equals `step` exactly.
 */
#include "zo_launcher/fault_seam.h"

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/process.h"
#include "zo_launcher/build_info.h"

namespace qlm {

void fault_seam(std::string_view step) {
  if (!build::kTestSeams) return;
  std::optional<std::string> wanted = platform::get_env("QLM_TEST_KILL_AT");
  if (!wanted) return;
  std::string_view rest = *wanted;
  // A trailing comma empties the remainder, adding no empty name.
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == step) platform::kill_current_process();
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace qlm
