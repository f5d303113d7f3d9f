/*
 * Wraps mount(2) and umount2(2) in objects that unmount when destroyed, and builds an overlay
 * whose upper layer lives on a private tmpfs. The private constructor performs the mount and
 * records either success or a message. The factories only choose source, type, flags and options,
 * and not_tried carries a message without calling mount. OverlayFolder's members are built in
 * declaration order (temporary folders, lower folder, tmpfs, overlay) and destroyed in reverse, so
 * the overlay is unmounted before the tmpfs under it, and both before their folders are removed.
 */
#include "tests/support/mounts.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace qlm::test {

ScopedMount::ScopedMount(const char* source, const std::filesystem::path& target, const char* type,
                         unsigned long flags, const std::string& options)
    : target_(target) {
  if (::mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0) {
    mounted_ = true;
  } else {
    // A null type means a bind mount, so the message reads "bind mount at …"; errno is read
    // straight after the failed call, before anything can change it.
    error_ = std::string(type ? type : "bind") + " mount at " + target.string() + ": " + std::strerror(errno);
  }
}

ScopedMount ScopedMount::bind(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Returned by value although copying is deleted: C++17 guaranteed elision builds the result in
  // place, and the same holds for every factory here.
  return ScopedMount(source.c_str(), target, nullptr, MS_BIND, "");
}

ScopedMount ScopedMount::tmpfs(const std::filesystem::path& target) {
  return ScopedMount("tmpfs", target, "tmpfs", 0, "size=256m,mode=0755");
}

ScopedMount ScopedMount::overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                                 const std::filesystem::path& work, const std::filesystem::path& target) {
  return ScopedMount("overlay", target, "overlay", 0,
                     "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string() +
                         ",xino=off");
}

ScopedMount ScopedMount::not_tried(std::string why) { return ScopedMount(std::move(why)); }

namespace {

// create_directories does nothing for an existing folder and throws on failure, so the returned
// path always names a folder.
std::filesystem::path made(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  return path;
}

ScopedMount upper_layer_mount(const std::filesystem::path& layers) {
  return ScopedMount::tmpfs(made(layers));
}

ScopedMount overlay_mount(const ScopedMount& layers, const std::filesystem::path& lower,
                          const std::filesystem::path& merged) {
  // A failed tmpfs is passed on as a mount never tried, carrying its message, so no overlay is
  // attempted over a missing upper layer.
  if (!layers.mounted()) return ScopedMount::not_tried(layers.error());
  return ScopedMount::overlay(lower, made(layers.target() / "upper"), made(layers.target() / "work"), merged);
}

}  // namespace

OverlayFolder::OverlayFolder(const std::filesystem::path& merged)
    : lower_parent_(binary_dir()),
      lower_(made(lower_parent_.path() / "lower")),
      tmpfs_(upper_layer_mount(layers_parent_.path() / "layers")),
      overlay_(overlay_mount(tmpfs_, lower_, merged)) {}

ScopedMount::~ScopedMount() {
  if (!mounted_) return;
  // A process still using it (a game client a test left running) must not keep it: detach it.
  if (::umount2(target_.c_str(), 0) != 0) (void)::umount2(target_.c_str(), MNT_DETACH);
}

std::string mounting_unavailable() {
  // Only the effective user id is checked; "" means mounting may be attempted, and each mount
  // still reports its own failure.
  if (::geteuid() != 0) return "mounting needs root";
  return "";
}

}  // namespace qlm::test
