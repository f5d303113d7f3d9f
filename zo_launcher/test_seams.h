// Seams for end-to-end tests of real launcher processes. A launcher built with test seams
// (build::kTestSeams, never the release build) acts at a named step when its environment names
// that step; every other build, and every other step, does nothing.
//
// stop_point holds the process (SIGSTOP) until the test continues it (SIGCONT), when
// QLM_TEST_STOP_AT names the point, so that a test can hold one launcher at a chosen step while
// others start. Points: "install-lock" (an install is about to take the data folder's change
// lock; the update check has decided), "activate" (the staging folder is complete and verified,
// about to be renamed into place), "swap-placed-new" (the new launcher has taken the installed
// path and is about to be started).
//
// fault_seam ends the process at once, as a kill would, when the step is one of the
// comma-separated names in QLM_TEST_KILL_AT. Steps: "swap-kept-old", "swap-marked",
// "swap-placed-new", "swap-started-new" (the swap), "restore-kept-failed", "restore-placed-old"
// (a restore), "cleanup-claimed" (the old launcher has gone and the new one holds the marker
// of its hand-over, if one is left, and is about to wait for its own confirmation), "cleanup-removed-marker", "cleanup-removed-old" (the
// new launcher's clean-up),
// "before-confirm" (a new launcher, before it confirms its start).
#pragma once

#include <string_view>

namespace qlm {

// Stops the process here when this is a test build and QLM_TEST_STOP_AT names `point`.
void stop_point(std::string_view point);

// Ends the process here when this is a test build and `step` is named in QLM_TEST_KILL_AT.
void fault_seam(std::string_view step);

}  // namespace qlm
