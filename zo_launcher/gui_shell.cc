#include "zo_launcher/gui_shell.h"

#include <chrono>
#include <cstdint>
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

class Preload;

class GlfwAppContext final : public AppContext {
 public:
  GlfwAppContext(Preload& preload, std::optional<ImGuiFonts>& fonts, std::shared_ptr<GlfwRepaint> repaint,
                 std::vector<GLuint>& textures)
      : preload_(preload), fonts_(fonts), repaint_(std::move(repaint)), textures_(textures) {}

  void install_fonts() override;
  std::optional<RgbaImage> decode(std::span<const unsigned char> encoded) override;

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
    return {id, image.width, image.height};
  }

  RepaintHandle repaint_handle() override { return repaint_; }

 private:
  Preload& preload_;
  std::optional<ImGuiFonts>& fonts_;
  std::shared_ptr<GlfwRepaint> repaint_;
  std::vector<GLuint>& textures_;
};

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

// What can be made while the window system makes the window and its OpenGL context: the font
// atlas with every glyph rasterised, and the decoded pictures. Made on a helper thread, taken
// by the window thread before ImGui starts.
class Preload {
 public:
  explicit Preload(const std::vector<std::span<const unsigned char>>& images)
      : thread_([this, images] {
          fonts_ = ImGuiFonts::install(atlas_);
          unsigned char* pixels = nullptr;
          int width = 0;
          int height = 0;
          atlas_.GetTexDataAsRGBA32(&pixels, &width, &height);
          for (std::span<const unsigned char> image : images) decoded_.push_back({image.data(), decode_image(image)});
        }) {}
  ~Preload() { wait(); }
  Preload(const Preload&) = delete;
  Preload& operator=(const Preload&) = delete;

  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // After wait():
  ImFontAtlas& atlas() { return atlas_; }
  const ImGuiFonts& fonts() const { return *fonts_; }
  std::optional<RgbaImage> take(std::span<const unsigned char> encoded) {
    for (auto& [data, image] : decoded_) {
      if (data == encoded.data() && image) return std::exchange(image, std::nullopt);
    }
    return decode_image(encoded);
  }

 private:
  ImFontAtlas atlas_;
  std::optional<ImGuiFonts> fonts_;
  std::vector<std::pair<const unsigned char*, std::optional<RgbaImage>>> decoded_;
  std::thread thread_;
};

// The fonts are already in ImGui's atlas (the preload's); they become the window's now.
void GlfwAppContext::install_fonts() { fonts_ = preload_.fonts(); }
std::optional<RgbaImage> GlfwAppContext::decode(std::span<const unsigned char> encoded) {
  return preload_.take(encoded);
}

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
  Preload preload(options.preload_images);
  glfwSetErrorCallback(nullptr);
  GlfwSession glfw;
  if (!glfw.ok) return glfw_error_text("could not start the window system");

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);  // also takes the maximise button away
  glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (window == nullptr) return glfw_error_text("could not open the window");
  LoopFlags flags;
  glfwSetWindowUserPointer(window, &flags);
  glfwSetWindowSizeLimits(window, options.width, options.height, options.width, options.height);
  if (options.icon) {
    GLFWimage icon{options.icon->width, options.icon->height,
                   const_cast<unsigned char*>(options.icon->pixels.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  preload.wait();
  ImGui::CreateContext(&preload.atlas());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the launcher keeps no window state
  io.LogFilename = nullptr;
  install_input_callbacks(window);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 150");
  install_window_callbacks(window);

  auto repaint = std::make_shared<GlfwRepaint>();
  std::optional<ImGuiFonts> fonts;
  std::vector<GLuint> textures;
  {
    GlfwAppContext context(preload, fonts, repaint, textures);
    LauncherApp app = create(context);
    if (!fonts) fonts = preload.fonts();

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

      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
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

      int fb_width = 0;
      int fb_height = 0;
      glfwGetFramebufferSize(window, &fb_width, &fb_height);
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
  return std::nullopt;
}

}  // namespace qlm
