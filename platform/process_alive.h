// Whether a process is alive, for ids of processes that are not our own children (the game
// client recorded in "game.lock" by an earlier launcher run).
#pragma once

#include <cstdint>

namespace qlm::platform {

// True when a process with this id exists and has not ended (a zombie has ended). An id that
// the system cannot name as a single process (0, or above the largest process id) gives false.
[[nodiscard]] bool process_exists(std::uint32_t pid);

}  // namespace qlm::platform
