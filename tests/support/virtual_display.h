// A virtual X display for window tests: an Xvfb server of the test's own on a free display
// number (chosen by the server), with Mesa's software OpenGL; screenshots of a window read as
// RGBA pixels, and pointer clicks through xdotool. For tests and benchmarks only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qlm::test {

class VirtualDisplay {
 public:
  // Starts Xvfb with one screen of the given size; name() is empty when it could not start.
  explicit VirtualDisplay(int width = 1600, int height = 900);
  ~VirtualDisplay();  // stops the server by its process id
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty.
  [[nodiscard]] const std::string& name() const { return name_; }

  // Kills the server at once, as a crash or a lost connection would end it for its clients.
  void kill_server();

  // The id of the first mapped window with this exact title, waiting up to `seconds` for it.
  [[nodiscard]] std::optional<std::string> find_window(const std::string& title, double seconds = 10) const;
  // The window's size (width, height) as the X server has it.
  [[nodiscard]] std::optional<std::array<int, 2>> window_size(const std::string& window) const;
  // Moves the pointer to (x, y) inside the window and clicks the primary button.
  bool click(const std::string& window, int x, int y) const;
  // Moves the pointer to (x, y) inside the window without clicking.
  bool move_pointer(const std::string& window, int x, int y) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A window manager (openbox, with its default settings) on the display, for as long as the
// object lives.
class WindowManager {
 public:
  explicit WindowManager(const VirtualDisplay& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Whether the window manager announced itself on the root window within a few seconds.
  [[nodiscard]] bool running() const;

 private:
  const VirtualDisplay& display_;
  pid_t pid_ = -1;
};

// A screenshot: RGBA pixels, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  [[nodiscard]] std::array<std::uint8_t, 4> at(int x, int y) const;
};

// The window's contents as the X server shows them (ImageMagick's import), or nothing.
[[nodiscard]] std::optional<Picture> capture_window(const VirtualDisplay& display, const std::string& window);

// The environment a window program needs on this display (DISPLAY, software OpenGL).
void use_display(const VirtualDisplay& display);

}  // namespace qlm::test
