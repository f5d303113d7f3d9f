// What the window's frame code needs from the GUI toolkit: painter primitives at fixed
// coordinates, laid-out text, interaction tests of rectangles and the pointer icon. The window
// paints through this interface only, so the whole frame can run without a window (the tests use
// a recording painter; the real window uses the Dear ImGui painter of gui_imgui.h).
//
// Coordinates are points of the 1280 x 720 client area, x to the right, y downwards.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qlm {

struct Vec2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vec2&) const = default;
};

struct Rect {
  Vec2 min;
  Vec2 max;
  [[nodiscard]] float width() const { return max.x - min.x; }
  [[nodiscard]] float height() const { return max.y - min.y; }
  [[nodiscard]] bool contains(Vec2 p) const {
    return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y;
  }
  bool operator==(const Rect&) const = default;
};

// An RGBA colour with unmultiplied alpha, 8 bits per channel.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  bool operator==(const Color&) const = default;
};

// The window's colours. Translucent ones are amber (or the shadow's blue-black) with an alpha;
// blended over a surface they give the premultiplied values of the design.
namespace colors {
inline constexpr Color kNightBlue{18, 23, 42, 255};
inline constexpr Color kPanel{18, 16, 22, 255};
inline constexpr Color kBronze{140, 106, 62, 255};
inline constexpr Color kAmber{242, 193, 78, 255};
inline constexpr Color kLightAmber{247, 208, 110, 255};
inline constexpr Color kParchment{239, 230, 210, 255};
inline constexpr Color kMuted{168, 159, 142, 255};
inline constexpr Color kAmberRule{242, 193, 78, 140};      // premultiplied (133, 106, 43, 140)
inline constexpr Color kAmberTrack{242, 193, 78, 46};      // premultiplied (44, 35, 14, 46)
inline constexpr Color kAmberDisabled{242, 193, 78, 115};  // premultiplied (109, 87, 35, 115)
inline constexpr Color kShadow{10, 14, 30, 204};           // premultiplied (8, 11, 24, 204)
// Premultiplied (0, 0, 0, 0). It keeps the shadow's colour so that the fade from the shadow
// blends like a premultiplied one.
inline constexpr Color kClear{10, 14, 30, 0};
inline constexpr Color kWhite{255, 255, 255, 255};
}  // namespace colors

// The named font families (installed by the window set-up).
enum class FontFamily : std::uint8_t {
  kProportional,  // Noto Sans
  kHeading,       // Cinzel, then Noto Sans
  kSemi,          // Noto Sans SemiBold, then Noto Sans
};

struct TextStyle {
  FontFamily family = FontFamily::kProportional;
  float size = 15;
  Color color = colors::kParchment;
  bool operator==(const TextStyle&) const = default;
};

// Which point of a text's bounding box sits at the given position.
enum class Anchor : std::uint8_t { kLeftTop, kLeftCenter, kCenterTop, kCenter };

enum class Sense : std::uint8_t { kClick, kHover };

struct Interaction {
  bool hovered = false;
  bool clicked = false;  // clicked with the primary button in this frame
};

// A texture the toolkit holds, with its size in pixels.
struct Texture {
  std::uintptr_t id = 0;
  int width = 0;
  int height = 0;
  bool opaque = false;  // every pixel's alpha is 255: nothing drawn under it shows
};

struct MeshVertex {
  Vec2 pos;
  Color color;
};

// The painter of one frame. Later primitives cover earlier ones. Texts are UTF-8.
class Painter {
 public:
  virtual ~Painter() = default;

  virtual void fill_rect(const Rect& rect, Color color) = 0;
  // A 1-point outline drawn inside the rectangle.
  virtual void stroke_rect(const Rect& rect, Color color) = 0;
  // A 1-point line segment.
  virtual void line(Vec2 from, Vec2 to, Color color) = 0;
  // Untextured triangles with coloured vertices; three indices per triangle.
  virtual void mesh(std::span<const MeshVertex> vertices, std::span<const std::uint16_t> indices) = 0;
  // The texture's `uv` rectangle drawn into `rect` with a white tint.
  virtual void image(const Texture& texture, const Rect& rect, const Rect& uv) = 0;
  // A single-line text placed by its anchor; gives its bounding rectangle.
  virtual Rect text(Vec2 pos, Anchor anchor, std::string_view text, const TextStyle& style) = 0;
  // The size of a text laid out with a wrap width.
  [[nodiscard]] virtual Vec2 wrapped_size(std::string_view text, const TextStyle& style, float wrap_width) = 0;
  // Paints a text laid out with a wrap width, its top left at `pos` (an empty text paints nothing).
  virtual void wrapped_text(Vec2 pos, std::string_view text, const TextStyle& style, float wrap_width) = 0;
  // The interaction test of a control: `id` and `salt` give it one identity from frame to frame.
  virtual Interaction interact(const Rect& rect, std::string_view id, int salt, Sense sense) = 0;
  // The pointer shows the pointing hand for this frame.
  virtual void set_hand_cursor() = 0;
};

}  // namespace qlm
