#include "zo_launcher/gui_shell.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "zo_launcher/gui_imgui.h"
#include "zo_launcher/gui_x11.h"

namespace qlm {
namespace {

using Clock = std::chrono::steady_clock;

// The window system's last error as text.
std::string glfw_error_text(std::string_view what) {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  if (description != nullptr) return fmt::format("{}: {}", what, description);
  return fmt::format("{} (window system error {})", what, code);
}

// Repaint requests from any thread: an empty event wakes the loop at once. After the shell has
// shut down (the window is gone, the detached worker may still run) requests do nothing.
class GlfwRepaint final : public RepaintRequester {
 public:
  void request_repaint() override {
    std::lock_guard lock(mutex_);
    if (alive_) glfwPostEmptyEvent();
  }
  void shut_down() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  std::mutex mutex_;
  bool alive_ = true;
};

// State the window's callbacks share with the loop (all on the window thread).
struct LoopFlags {
  bool input = false;    // pointer, button, key or focus event since the last frame
  bool refresh = false;  // the window system asks for the contents again
};

LoopFlags& flags_of(GLFWwindow* window) { return *static_cast<LoopFlags*>(glfwGetWindowUserPointer(window)); }

// Installed before ImGui's own callbacks, which chain to these.
void install_input_callbacks(GLFWwindow* window) {
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { flags_of(w).input = true; });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { flags_of(w).input = true; });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { flags_of(w).input = true; });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { flags_of(w).input = true; });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { flags_of(w).input = true; });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { flags_of(w).input = true; });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { flags_of(w).input = true; });
}

void install_window_callbacks(GLFWwindow* window) {
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { flags_of(w).refresh = true; });
  glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { flags_of(w).refresh = true; });
}

// Work done on a helper thread while the window thread goes on; joined by wait() at the latest
// when the object goes away.
class Background {
 public:
  explicit Background(std::function<void()> work) : thread_(std::move(work)) {}
  ~Background() { wait(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Pictures decoded on a helper thread while the window system starts and makes the window;
// AppContext::decode takes them without decoding again.
class ImagePreload {
 public:
  explicit ImagePreload(const std::vector<std::span<const unsigned char>>& images)
      : decoded_(images.size()), work_([this, images] {
          for (std::size_t i = 0; i < images.size(); ++i) decoded_[i] = {images[i].data(), decode_image(images[i])};
        }) {}

  std::optional<RgbaImage> take(std::span<const unsigned char> encoded) {
    work_.wait();
    for (auto& [data, image] : decoded_) {
      if (data == encoded.data() && image) return std::exchange(image, std::nullopt);
    }
    return decode_image(encoded);
  }

 private:
  std::vector<std::pair<const unsigned char*, std::optional<RgbaImage>>> decoded_;
  Background work_;  // last: it starts once the list exists
};

class GlfwAppContext final : public AppContext {
 public:
  GlfwAppContext(ImagePreload& images, std::shared_ptr<GlfwRepaint> repaint, std::vector<GLuint>& textures)
      : images_(images), repaint_(std::move(repaint)), textures_(textures) {}

  // The fonts are already in ImGui's atlas, built on a helper thread while the window was made.
  void install_fonts() override {}
  std::optional<RgbaImage> decode(std::span<const unsigned char> encoded) override { return images_.take(encoded); }

  Texture load_texture(std::string_view, const RgbaImage& image) override {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // RGBA rows are whole words
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    textures_.push_back(id);
    return {id, image.width, image.height, image.opaque};
  }

  RepaintHandle repaint_handle() override { return repaint_; }

 private:
  ImagePreload& images_;
  std::shared_ptr<GlfwRepaint> repaint_;
  std::vector<GLuint>& textures_;
};

// The window with its OpenGL context, made through EGL where the system has a usable EGL, else
// through the window system's own interface (GLX). With Mesa, the window and its context come
// about 35 ms sooner through EGL than through GLX (its software renderer under Xvfb; the time
// goes in Mesa's GLX client library). The error of the last attempt stays for glfwGetError.
GLFWwindow* create_gl_window(int width, int height, const std::string& title) {
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  if (GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr)) return window;
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
  return glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
}

// GLFW's global state, initialised for the lifetime of the object.
struct GlfwSession {
  bool ok = glfwInit() == GLFW_TRUE;
  ~GlfwSession() {
    if (ok) glfwTerminate();
  }
};

void apply_window_commands(GLFWwindow* window, const std::vector<WindowCommand>& commands) {
  for (WindowCommand command : commands) {
    switch (command) {
      case WindowCommand::Restore:
        if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(window);
        break;
      case WindowCommand::Focus:
        glfwFocusWindow(window);
        break;
      case WindowCommand::Close:
        glfwSetWindowShouldClose(window, GLFW_TRUE);
        break;
    }
  }
}

// The display's scale (pixels per point) as the window system reports it for the primary
// monitor (on X, from the Xft.dpi resource); 1 when it reports none.
float display_scale() {
  float x = 1;
  float y = 1;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  const float scale = std::max(x, y);
  return std::isfinite(scale) && scale > 0 ? scale : 1.0f;
}

int scaled(int points, float scale) { return static_cast<int>(std::lround(static_cast<float>(points) * scale)); }

// A digest of what a frame draws: equal digests paint equal pixels.
std::uint64_t digest_of(const ImDrawData& data, int width, int height) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(&width, sizeof width);
  mix(&height, sizeof height);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    mix(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      mix(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(&cmd.TextureId, sizeof cmd.TextureId);
      mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
      mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
      mix(&cmd.ElemCount, sizeof cmd.ElemCount);
    }
  }
  return h;
}

}  // namespace

std::optional<std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                      const ShellObserver& observer) {
  glfwSetErrorCallback(nullptr);
  // The window system starts before any helper thread: once a process has a second thread, the
  // C library locks every character it reads from a file, and the X input method's start-up reads
  // its compose table character by character (about 12 ms more on a software-rendered display).
  GlfwSession glfw;
  if (!glfw.ok) return glfw_error_text("could not start the window system");
  std::vector<std::span<const unsigned char>> preload;
  if (!options.icon.empty()) preload.push_back(options.icon);  // needed first, once the window exists
  preload.insert(preload.end(), options.preload_images.begin(), options.preload_images.end());
  ImagePreload images(preload);
  if (options.on_lost_display) end_on_lost_display(options.on_lost_display);

  // The fonts are rasterised for the display's scale while the window and its context are made.
  const float scale = display_scale();
  ImFontAtlas atlas;
  std::optional<ImGuiFonts> fonts;
  Background font_work([&atlas, &fonts, scale] {
    fonts = ImGuiFonts::install(atlas, scale);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  });

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once the window manager hints are set
  // The client area is width x height points: pixels at the display's scale.
  const int width = scaled(options.width, scale);
  const int height = scaled(options.height, scale);
  GLFWwindow* window = create_gl_window(width, height, options.title);
  if (window == nullptr) return glfw_error_text("could not open the window");
  LoopFlags flags;
  glfwSetWindowUserPointer(window, &flags);
  glfwSetWindowSizeLimits(window, width, height, width, height);
  ask_for_no_maximise(window);
  if (!options.icon.empty()) {
    if (std::optional<RgbaImage> decoded = images.take(options.icon)) {
      GLFWimage icon{decoded->width, decoded->height, decoded->pixels.data()};
      glfwSetWindowIcon(window, 1, &icon);
    }
  }
  glfwShowWindow(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  font_work.wait();
  ImGui::CreateContext(&atlas);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the launcher keeps no window state
  io.LogFilename = nullptr;
  install_input_callbacks(window);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 150");
  install_window_callbacks(window);

  auto repaint = std::make_shared<GlfwRepaint>();
  std::vector<GLuint> textures;
  {
    GlfwAppContext context(images, repaint, textures);
    LauncherApp app = create(context);

    Clock::time_point next_frame = Clock::now();
    bool follow_up = true;  // paint at once (the first frame, or after input or a click)
    bool first = true;
    std::uint64_t presented = 0;  // the digest of what the window shows (0: nothing valid)
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
      if (follow_up) {
        glfwPollEvents();
      } else {
        const auto wait = next_frame - Clock::now();
        if (wait > Clock::duration::zero() && !flags.refresh) {
          glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
        } else {
          glfwPollEvents();
        }
      }
      // Any input needs one more frame: ImGui sees a click's release a frame after its press.
      follow_up = flags.input;
      flags.input = false;
      if (flags.refresh) presented = 0;  // the window system lost the contents
      flags.refresh = false;

      int fb_width = 0;
      int fb_height = 0;
      glfwGetFramebufferSize(window, &fb_width, &fb_height);
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      // ImGui works in points: the layout's 1280 x 720, drawn into the framebuffer's pixels, with
      // the pointer's pixels turned into points.
      io.DisplaySize = {static_cast<float>(options.width), static_cast<float>(options.height)};
      io.DisplayFramebufferScale = {scale, scale};  // a minimised window has no framebuffer
      if (fb_width > 0 && fb_height > 0) {
        io.DisplayFramebufferScale = {static_cast<float>(fb_width) / io.DisplaySize.x,
                                      static_cast<float>(fb_height) / io.DisplaySize.y};
      }
      if (ImGui::IsMousePosValid(&io.MousePos)) {
        io.MousePos = {io.MousePos.x / io.DisplayFramebufferScale.x, io.MousePos.y / io.DisplayFramebufferScale.y};
      }
      ImGui::NewFrame();
      std::vector<WindowCommand> commands;
      std::chrono::milliseconds delay{500};
      bool repaint_now = false;
      {
        ImGuiRootWindow root;
        ImGuiPainter painter(*fonts);
        Frame frame(painter);
        update_frame(app, frame);
        commands = std::move(frame.window_commands);
        delay = frame.repaint_after.value_or(delay);
        repaint_now = frame.repaint_now;
      }
      ImGui::Render();

      if (fonts->needs_rebuild()) {
        // A text brought characters the atlas lacks: this frame is not shown; the next one, at
        // once, draws them.
        fonts->rebuild(atlas);
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        repaint_now = true;
      } else {
        // A frame that draws what the window already shows is not drawn again.
        const std::uint64_t digest = digest_of(*ImGui::GetDrawData(), fb_width, fb_height) | 1;
        if (fb_width > 0 && fb_height > 0 && presented != digest) {
          presented = digest;
          glViewport(0, 0, fb_width, fb_height);
          glClearColor(0, 0, 0, 1);
          glClear(GL_COLOR_BUFFER_BIT);
          ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
          glfwSwapBuffers(window);
          if (first && observer.first_frame_presented) observer.first_frame_presented();
          first = false;
        }
      }

      apply_window_commands(window, commands);
      follow_up = follow_up || repaint_now;
      next_frame = Clock::now() + delay;
    }
    // The app goes first: dropping its channel ends tells the worker that the window is gone.
  }
  repaint->shut_down();
  if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  if (options.on_lost_display) end_on_lost_display(nullptr);
  return std::nullopt;
}

}  // namespace qlm
