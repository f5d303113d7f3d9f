#include "zo_launcher/gui_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

struct GLFWwindow;
// GLFW's native access (glfw3native.h would pull in headers of X extensions the launcher does not use).
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace qlm {
namespace {

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
constexpr long kMwmHintsFunctions = 1L << 0;
constexpr long kMwmHintsDecorations = 1L << 1;
constexpr long kMwmFuncMove = 1L << 2;
constexpr long kMwmFuncMinimize = 1L << 3;
constexpr long kMwmFuncClose = 1L << 5;
constexpr long kMwmDecorBorder = 1L << 1;
constexpr long kMwmDecorTitle = 1L << 3;
constexpr long kMwmDecorMenu = 1L << 4;
constexpr long kMwmDecorMinimize = 1L << 5;

std::function<void(const std::string&)>& lost_display_handler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

// Xlib calls this when the connection breaks; Xlib ends the process if it returns.
int on_io_error(Display* display) {
  const int error = errno;
  static std::atomic_flag taken = ATOMIC_FLAG_INIT;
  if (taken.test_and_set()) {
    // Another thread met the loss first and ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const char* name = DisplayString(display);
  std::string text;
  // The texts Xlib's own handler prints (a connection closed at the far end shows as EAGAIN on
  // its non-blocking socket).
  if (error == EPIPE || error == ECONNRESET || error == EAGAIN) {
    text = fmt::format("X connection to {} broken (explicit kill or server shutdown)", name);
  } else {
    text = fmt::format("fatal IO error {} ({}) on X server \"{}\"", error, std::strerror(error), name);
  }
  if (lost_display_handler()) lost_display_handler()(text);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void ask_for_no_maximise(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  if (display == nullptr) return;
  const Window id = glfwGetX11Window(window);
  if (id == 0) return;

  const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  const long hints[5] = {kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncMove | kMwmFuncMinimize | kMwmFuncClose,
                         kMwmDecorBorder | kMwmDecorTitle | kMwmDecorMenu | kMwmDecorMinimize, 0, 0};
  XChangeProperty(display, id, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);

  const char* names[] = {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE",
                         "_NET_WM_ACTION_CHANGE_DESKTOP", "_NET_WM_ACTION_ABOVE", "_NET_WM_ACTION_BELOW"};
  Atom actions[std::size(names)];
  XInternAtoms(display, const_cast<char**>(names), static_cast<int>(std::size(names)), False, actions);
  XChangeProperty(display, id, XInternAtom(display, "_NET_WM_ALLOWED_ACTIONS", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(actions), static_cast<int>(std::size(names)));
  XFlush(display);
}

void end_on_lost_display(std::function<void(const std::string&)> on_lost) {
  lost_display_handler() = std::move(on_lost);
  XSetIOErrorHandler(on_io_error);
}

}  // namespace qlm
