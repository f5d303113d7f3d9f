// A seam for crash tests: a launcher built with fault seams (test builds only, see
// cmake/BuildInfo.cmake) ends itself at once, as a kill would, when it reaches a step named in
// the environment variable QLM_TEST_KILL_AT (names separated by commas). Every other build
// ignores the variable, and a step that is not named costs one look at the environment.
#pragma once

#include <string_view>

namespace qlm {

// Ends the process here when this is a test build and `step` is named in QLM_TEST_KILL_AT.
void fault_seam(std::string_view step);

}  // namespace qlm
