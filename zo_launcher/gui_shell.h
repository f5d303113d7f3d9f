// The native window shell: one GLFW window with an OpenGL 3 context and Dear ImGui, an event
// loop that paints a frame only when one is due (a repaint request from any thread, input, or
// the delay the last frame asked for) and otherwise sleeps in the window system's wait.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zo_launcher/gui.h"

namespace qlm {

struct WindowOptions {
  std::string title;
  int width = 1280;  // client area, in points (pixels at the display's scale)
  int height = 720;
  // The window's icon, encoded (PNG or JPEG); decoded on the helper thread below. The window
  // gets no icon when it is empty or cannot be decoded.
  std::span<const unsigned char> icon;
  // Pictures to decode on a helper thread while the window and its OpenGL context are made;
  // AppContext::decode gives them without waiting again.
  std::vector<std::span<const unsigned char>> preload_images;
  // Called when the connection to the display is lost, with the window system's text; the
  // process then ends with exit code 1 (the window cannot be closed in order any more).
  std::function<void(const std::string&)> on_lost_display;
};

using AppCreator = std::function<LauncherApp(AppContext&)>;

// Optional observers of the loop (benchmarks and tests).
struct ShellObserver {
  std::function<void()> first_frame_presented;
};

// Opens the window, calls `create` once the window and its renderer exist, then runs
// update_frame for every due frame until the window closes. Gives nothing after a normal close,
// or the window system's error text. Runs on the calling thread.
[[nodiscard]] std::optional<std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                                    const ShellObserver& observer = {});

}  // namespace qlm
