#include "zo_launcher/test_seams.h"

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/process.h"
#include "zo_launcher/build_info.h"

namespace qlm {
namespace {

// Whether this is a test build and `step` is one of the comma-separated names in `variable`.
bool named_in(const char* variable, std::string_view step) {
  if (!build::kTestSeams) return false;
  std::optional<std::string> wanted = platform::get_env(variable);
  if (!wanted) return false;
  std::string_view rest = *wanted;
  for (;;) {
    std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == step) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

void stop_point(std::string_view point) {
  if (named_in("QLM_TEST_STOP_AT", point)) platform::stop_current_process();
}

void fault_seam(std::string_view step) {
  if (named_in("QLM_TEST_KILL_AT", step)) platform::kill_current_process();
}

}  // namespace qlm
