// Pieces of the window's fixed layout that are worth naming on their own (the whole layout is
// paint_frame in gui_app.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zo_launcher/gui_painter.h"

namespace qlm {

// The News screen shows at most this many items.
inline constexpr std::size_t kShownNewsItems = 3;

inline constexpr Rect kPrimaryButtonRect{{922, 594}, {1250, 662}};

// The texture-coordinate rectangle that shows the key art over the 892 x 720 area without
// stretching it: the middle of a wider picture, or of a taller one.
[[nodiscard]] Rect keyart_uv(const Texture& texture);

// The drawn height of the logo, 200 points wide (a width of 0 counts as 1).
[[nodiscard]] float logo_height(const Texture& logo);

// The shadow behind the logo: a solid dark ellipse fading out to a wider one, as one mesh of a
// centre and 48 inner and 48 outer points.
struct LogoShadow {
  std::array<MeshVertex, 97> vertices;
  std::array<std::uint16_t, 144 * 3> indices;
};
[[nodiscard]] LogoShadow logo_shadow(float logo_height);

// The rectangle of the settings row `index` (0 to 4).
[[nodiscard]] Rect settings_row_rect(int index);

}  // namespace qlm
