// Stop points for end-to-end tests of launchers that run side by side: a launcher built with test
// seams (build::kTestSeams, never the release build) whose environment variable QLM_TEST_STOP_AT
// names a point stops itself there (SIGSTOP) until the test continues it (SIGCONT). So a test can
// hold one real launcher at a chosen step while others start. In every other build, and for every
// other point, stop_point does nothing.
//
// Points: "install-lock" (an install is about to take the data folder's change lock; the update
// check has decided), "activate" (the staging folder is complete and verified, about to be renamed
// into place).
#pragma once

#include <string_view>

namespace qlm {

void stop_point(std::string_view point);

}  // namespace qlm
