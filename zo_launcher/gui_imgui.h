// The window's painter on Dear ImGui: the fonts of the three families at every size the layout
// uses, the root frame that covers the whole client area, and a Painter that draws with the
// ImDrawList primitives and runs ImGui's interaction tests. Works with or without a window
// (without one, the tests feed the pointer and read the draw data).
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_launcher/gui_painter.h"

struct ImFont;
struct ImFontAtlas;
struct ImDrawList;

namespace qlm {

// The window's fonts in an ImGui font atlas: one ImGui font per family and size, each with its
// fallback merged in ("heading": Cinzel then Noto Sans; "semi": Noto Sans SemiBold then Noto
// Sans; proportional: Noto Sans), so the first font of a family that has a glyph draws it. The
// font data stays in the executable's embedded bytes.
//
// Only the glyphs that texts use are rasterised: the atlas starts with the fixed texts' characters
// and the painter notes every other character a text brings; rebuild() then adds them all, and a
// character that no font of its family has is drawn as U+FFFD. Fonts are rasterised at the
// display's scale (pixels per point) and drawn at their size in points.
class ImGuiFonts {
 public:
  // Adds every font to `atlas` (which must be empty). The first one, the proportional family at
  // 15 points, becomes ImGui's default font.
  static ImGuiFonts install(ImFontAtlas& atlas, float scale = 1);

  // The font for a family and size: the one loaded at that size, else the family's nearest.
  [[nodiscard]] ImFont* get(FontFamily family, float size) const;

  // Notes the characters of a UTF-8 text that the family's fonts were not built with.
  void note_text(FontFamily family, std::string_view text);
  // Whether a noted character waits for a rebuild.
  [[nodiscard]] bool needs_rebuild() const { return pending_; }
  // Builds the atlas again (cleared and filled anew) with every character noted so far. The
  // caller uploads the new texture; ImFont pointers from before are gone.
  void rebuild(ImFontAtlas& atlas);

  [[nodiscard]] float scale() const { return scale_; }

 private:
  struct Entry {
    FontFamily family;
    float size;
    ImFont* font;
  };
  // The characters wanted for each family, as a set of code points below 0x10000.
  struct Wanted {
    std::vector<bool> has = std::vector<bool>(0x10000, false);
    std::vector<unsigned short> ranges;  // ImGui glyph ranges: pairs, ending with 0
  };
  void add_fonts(ImFontAtlas& atlas);

  float scale_ = 1;
  std::vector<Entry> entries_;
  std::array<Wanted, 3> wanted_;
  bool pending_ = false;
};

// The root of one frame: a borderless ImGui window over the whole 1280 x 720 client area into
// which the painter draws. Call between ImGui::NewFrame() and ImGui::Render().
class ImGuiRootWindow {
 public:
  ImGuiRootWindow();
  ~ImGuiRootWindow();
  ImGuiRootWindow(const ImGuiRootWindow&) = delete;
  ImGuiRootWindow& operator=(const ImGuiRootWindow&) = delete;
};

// Paints into the current ImGui window's draw list. Colours are unmultiplied, as ImGui blends.
class ImGuiPainter final : public Painter {
 public:
  explicit ImGuiPainter(ImGuiFonts& fonts);

  void fill_rect(const Rect& rect, Color color) override;
  void stroke_rect(const Rect& rect, Color color) override;
  void line(Vec2 from, Vec2 to, Color color) override;
  void mesh(std::span<const MeshVertex> vertices, std::span<const std::uint16_t> indices) override;
  void image(const Texture& texture, const Rect& rect, const Rect& uv) override;
  Rect text(Vec2 pos, Anchor anchor, std::string_view text, const TextStyle& style) override;
  Vec2 wrapped_size(std::string_view text, const TextStyle& style, float wrap_width) override;
  void wrapped_text(Vec2 pos, std::string_view text, const TextStyle& style, float wrap_width) override;
  Interaction interact(const Rect& rect, std::string_view id, int salt, Sense sense) override;
  void set_hand_cursor() override;

 private:
  ImGuiFonts& fonts_;
  ImDrawList* list_;
};

}  // namespace qlm
