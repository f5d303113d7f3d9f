// Mounts made for one test (bind, tmpfs, overlay) and always undone when the object goes away,
// also when the test fails. Mounting needs root; where it is not permitted, `mounted()` is false
// and `error()` says why, so that the test can skip with that message.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace qlm::test {

class ScopedMount {
 public:
  // `source` bound at `target` (a folder over a folder, a file over a file).
  [[nodiscard]] static ScopedMount bind(const std::filesystem::path& source,
                                        const std::filesystem::path& target);
  // A fresh tmpfs at `target`.
  [[nodiscard]] static ScopedMount tmpfs(const std::filesystem::path& target);
  // An overlay of `lower` and `upper` (with its work folder `work`, on the same file system as
  // `upper`) at `target`.
  [[nodiscard]] static ScopedMount overlay(const std::filesystem::path& lower,
                                           const std::filesystem::path& upper,
                                           const std::filesystem::path& work,
                                           const std::filesystem::path& target);
  // A mount that was not tried, for the reason given.
  [[nodiscard]] static ScopedMount not_tried(std::string why);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }

 private:
  ScopedMount(const char* source, const std::filesystem::path& target, const char* type,
              unsigned long flags, const std::string& options);
  explicit ScopedMount(std::string why) : error_(std::move(why)) {}
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string error_;
};

// An overlay mounted at an existing folder `merged`, as live systems with persistence and many
// containers have it: its lower layer in a folder of the build folder's file system, its upper
// layer on a tmpfs of its own, without inode number translation (xino=off), so that each plain
// file reports its layer's device rather than the overlay's.
class OverlayFolder {
 public:
  explicit OverlayFolder(const std::filesystem::path& merged);
  [[nodiscard]] bool mounted() const { return overlay_.mounted(); }
  [[nodiscard]] std::string error() const { return tmpfs_.mounted() ? overlay_.error() : tmpfs_.error(); }
  // The lower layer (empty).
  [[nodiscard]] const std::filesystem::path& lower() const { return lower_; }

 private:
  TempDir lower_parent_;
  TempDir layers_parent_;
  std::filesystem::path lower_;
  ScopedMount tmpfs_;
  ScopedMount overlay_;
};

// Why mounting cannot be tried here at all (not root), or "" when it can.
[[nodiscard]] std::string mounting_unavailable();

}  // namespace qlm::test
