// The launcher's window: a fixed 1280 x 720 window titled "Quellmoor" (GLFW, OpenGL 3 and Dear
// ImGui; points, which are pixels at the display's scale), the application object behind it with
// its worker thread, and the focus watcher that answers a second launcher. run_gui is window mode
// from start to close; the process-id file of the single-instance handshake exists exactly while
// it runs, and is removed as well when the display is lost under the window.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zo_launcher/gui_app.h"
#include "zo_launcher/gui_painter.h"
#include "zo_launcher/gui_worker.h"
#include "zo_launcher/settings.h"

namespace qlm {

// Runs the window until it closes (by the user or by the window's own close command). Gives
// nothing after a normal close, or the window system's error text when the window could not be
// opened or its loop failed. Writes "launcher.pid" before the window opens and removes it after.
// A lost display cannot be returned from: the process-id file is removed, "Quellmoor: {}" with
// the window system's text goes to standard error, and the process ends with exit code 1.
[[nodiscard]] std::optional<std::string> run_gui(LauncherSettings settings, bool after_update);

// A picture as 8-bit RGBA pixels, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  bool opaque = false;  // every pixel's alpha is 255
};

// Decodes a PNG or JPEG held in memory (format guessed from the bytes); nothing on failure.
[[nodiscard]] std::optional<RgbaImage> decode_image(std::span<const unsigned char> encoded);

// What the window shell offers create_app: fonts, textures and a handle for repaint requests.
class AppContext {
 public:
  virtual ~AppContext() = default;
  // Installs the window's three fonts and their families.
  virtual void install_fonts() = 0;
  // Decodes a picture (the shell may have decoded it ahead, while the window was being made).
  virtual std::optional<RgbaImage> decode(std::span<const unsigned char> encoded) { return decode_image(encoded); }
  // Loads RGBA pixels as a named texture (linear filtering, clamped, no mipmaps).
  virtual Texture load_texture(std::string_view name, const RgbaImage& image) = 0;
  // A handle any thread may use to ask for a repaint.
  virtual RepaintHandle repaint_handle() = 0;
};

// Builds the application object once the window exists: confirms a self-update when
// `after_update`, installs fonts and pictures, reads the news cache, starts the worker and the
// focus watcher (both detached). Never fails.
[[nodiscard]] LauncherApp create_app(AppContext& context, LauncherSettings settings, bool after_update);

// The picture as a texture named `name`, or a 4 x 4 transparent one when it cannot be decoded.
[[nodiscard]] Texture load_texture_or_blank(AppContext& context, std::string_view name,
                                            std::span<const unsigned char> encoded);

// One look of the focus watcher: deletes data_dir/"launcher.focus"; when that succeeded, sets the
// flag and asks for a repaint, and gives true.
bool take_focus_request(const std::filesystem::path& data_dir, std::atomic<bool>& focus_requested,
                        RepaintRequester& repaint);

// The focus watcher: every 400 ms (the first look 400 ms after start) take_focus_request.
// Never returns.
[[noreturn]] void watch_focus_requests(const std::filesystem::path& data_dir,
                                       std::shared_ptr<std::atomic<bool>> focus_requested, RepaintHandle repaint);

// The focus-watcher thread's entry.
[[noreturn]] void focus_thread_entry(std::filesystem::path data_dir, std::shared_ptr<std::atomic<bool>> focus_requested,
                                     RepaintHandle repaint);

}  // namespace qlm
