// What the launcher's window needs from the X window system beyond what GLFW offers: the window
// manager hints that take the maximise button and action away, and an orderly end when the
// connection to the display is lost. X11 names stay inside gui_x11.cc.
#pragma once

#include <functional>
#include <string>

struct GLFWwindow;

namespace qlm {

// Asks the window manager for no maximise button and no maximise action (Motif hints and the
// EWMH allowed actions); moving, minimising and closing stay. Call before the window is shown.
// Does nothing when the window is not on an X display.
void ask_for_no_maximise(GLFWwindow* window);

// From now on a lost connection to the display calls `on_lost` once, on the thread that met the
// loss, with the window system's text, and then ends the process with exit code 1: the window
// system cannot go on without its connection, so nothing returns to the window's loop. Call after
// GLFW has started.
void end_on_lost_display(std::function<void(const std::string&)> on_lost);

}  // namespace qlm
