// The window's pictures and fonts, embedded in the executable at build time (cmake/Assets.cmake
// generates the definitions from the files under assets/).
#pragma once

#include <span>

namespace qlm::assets {

extern const std::span<const unsigned char> kKeyArt;    // key art, progressive JPEG, 1218 x 941
extern const std::span<const unsigned char> kLogo;      // logo, RGBA PNG, 480 x 418
extern const std::span<const unsigned char> kIcon;      // window icon, RGBA PNG, 256 x 256
extern const std::span<const unsigned char> kCinzel;    // Cinzel Regular (TrueType)
extern const std::span<const unsigned char> kNoto;      // Noto Sans Regular (TrueType)
extern const std::span<const unsigned char> kNotoSemi;  // Noto Sans SemiBold (TrueType)

}  // namespace qlm::assets
