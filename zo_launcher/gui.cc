#include "zo_launcher/gui.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <stb_image.h>

#include "zo_launcher/assets.h"
#include "zo_launcher/console.h"
#include "zo_launcher/gui_shell.h"
#include "zo_launcher/self_update.h"
#include "zo_launcher/single.h"
#include "zo_launcher/update_check.h"

namespace qlm {
namespace {

constexpr std::chrono::milliseconds kFocusPoll{400};
constexpr std::string_view kFocusFile = "launcher.focus";

RgbaImage blank_image() { return {4, 4, std::vector<unsigned char>(64, 0)}; }

}  // namespace

std::optional<RgbaImage> decode_image(std::span<const unsigned char> encoded) {
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(encoded.data(), static_cast<int>(encoded.size()), &width, &height,
                                          &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  RgbaImage image{width, height, {}};
  image.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  image.opaque = true;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) {
      image.opaque = false;
      break;
    }
  }
  return image;
}

Texture load_texture_or_blank(AppContext& context, std::string_view name, std::span<const unsigned char> encoded) {
  if (std::optional<RgbaImage> image = context.decode(encoded)) return context.load_texture(name, *image);
  return context.load_texture(name, blank_image());
}

bool take_focus_request(const std::filesystem::path& data_dir, std::atomic<bool>& focus_requested,
                        RepaintRequester& repaint) {
  std::error_code ec;
  // remove() of a folder named like the file would succeed on an empty folder; only a file (or
  // a link) is a request.
  const auto status = std::filesystem::symlink_status(data_dir / kFocusFile, ec);
  if (ec || std::filesystem::is_directory(status)) return false;
  if (!std::filesystem::remove(data_dir / kFocusFile, ec) || ec) return false;
  focus_requested.exchange(true);
  repaint.request_repaint();
  return true;
}

void watch_focus_requests(const std::filesystem::path& data_dir, std::shared_ptr<std::atomic<bool>> focus_requested,
                          RepaintHandle repaint) {
  for (;;) {
    std::this_thread::sleep_for(kFocusPoll);
    (void)take_focus_request(data_dir, *focus_requested, *repaint);
  }
}

void focus_thread_entry(std::filesystem::path data_dir, std::shared_ptr<std::atomic<bool>> focus_requested,
                        RepaintHandle repaint) {
  watch_focus_requests(data_dir, std::move(focus_requested), std::move(repaint));
}

LauncherApp create_app(AppContext& context, LauncherSettings settings, bool after_update) {
  if (after_update) (void)confirm_launcher_start(settings, launcher_version());
  context.install_fonts();

  LauncherApp app;
  app.keyart_texture = load_texture_or_blank(context, "keyart", assets::kKeyArt);
  app.logo_texture = load_texture_or_blank(context, "logo", assets::kLogo);
  app.data_dir = settings.data_dir;
  app.news_cache = load_news_cache(app.data_dir);

  auto [command_sender, command_receiver] = make_channel<WorkerCommand>();
  auto [event_sender, event_receiver] = make_channel<WorkerEvent>();
  app.commands = std::move(command_sender);
  app.events = std::move(event_receiver);

  std::thread(worker_thread_entry, WorkerBundle{std::move(settings), std::move(command_receiver),
                                                std::move(event_sender), context.repaint_handle()})
      .detach();
  app.focus_requested = std::make_shared<std::atomic<bool>>(false);
  std::thread(focus_thread_entry, app.data_dir, app.focus_requested, context.repaint_handle()).detach();
  return app;
}

std::optional<std::string> run_gui(LauncherSettings settings, bool after_update) {
  WindowOptions options;
  options.title = std::string(kTitle);
  options.width = 1280;
  options.height = 720;
  options.icon = assets::kIcon;  // decoded while the window is made; no icon when it cannot be decoded
  options.preload_images = {assets::kKeyArt, assets::kLogo};

  const std::filesystem::path data_dir = settings.data_dir;
  // A lost display ends the process inside the window system; it ends as a failed run would.
  options.on_lost_display = [data_dir](const std::string& error) {
    remove_own_pid_file(data_dir);
    finish_launcher_updates();
    std::fflush(stdout);
    print_line(stderr, "Quellmoor: {}", error);
  };
  write_pid_file(data_dir);
  std::optional<std::string> error = run_window(options, [&](AppContext& context) {
    return create_app(context, std::move(settings), after_update);
  });
  remove_own_pid_file(data_dir);
  // A window closed while the worker hands over to a new launcher leaves the process running,
  // without a window, until the hand-over has its outcome: it is confirmed, or the previous
  // launcher is back. A second start meanwhile opens a window of its own, as the process-id
  // file is gone.
  finish_launcher_updates();
  return error;
}

}  // namespace qlm
