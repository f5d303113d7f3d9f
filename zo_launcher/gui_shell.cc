#include "zo_launcher/gui_shell.h"

#include <chrono>
#include <memory>
#include <mutex>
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

class GlfwAppContext final : public AppContext {
 public:
  GlfwAppContext(std::optional<ImGuiFonts>& fonts, std::shared_ptr<GlfwRepaint> repaint, std::vector<GLuint>& textures)
      : fonts_(fonts), repaint_(std::move(repaint)), textures_(textures) {}

  void install_fonts() override { fonts_ = ImGuiFonts::install(*ImGui::GetIO().Fonts); }

  Texture load_texture(std::string_view, const RgbaImage& image) override {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    textures_.push_back(id);
    return {id, image.width, image.height};
  }

  RepaintHandle repaint_handle() override { return repaint_; }

 private:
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

}  // namespace

std::optional<std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                      const ShellObserver& observer) {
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
  ImGui::CreateContext();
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
    GlfwAppContext context(fonts, repaint, textures);
    LauncherApp app = create(context);
    if (!fonts) fonts = ImGuiFonts::install(*io.Fonts);

    Clock::time_point next_frame = Clock::now();
    bool follow_up = true;  // paint at once (the first frame, or after input or a click)
    bool first = true;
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
      if (fb_width > 0 && fb_height > 0) {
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
