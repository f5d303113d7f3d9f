// A seam for crash tests: a launcher built with test seams (build::kTestSeams, never the release
// build) ends itself at once, as a kill would, when it reaches a step named in the environment
// variable QLM_TEST_KILL_AT (names separated by commas). Every other build ignores the variable.
// (stop_point.h holds a launcher at a step instead.)
//
// Steps: "swap-kept-old", "swap-marked", "swap-placed-new", "swap-started-new" (the swap),
// "restore-kept-failed", "restore-placed-old" (a restore), "cleanup-removed-marker",
// "cleanup-removed-old" (the new launcher's clean-up), "before-confirm" (a new launcher, before
// it confirms its start).
#pragma once

#include <string_view>

namespace qlm {

// Ends the process here when this is a test build and `step` is named in QLM_TEST_KILL_AT.
void fault_seam(std::string_view step);

}  // namespace qlm
