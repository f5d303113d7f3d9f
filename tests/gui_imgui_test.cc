// The Dear ImGui painter without a window: fonts from the embedded files, primitives read back
// from ImGui's draw data, and the interaction tests fed with a pointer.
#include "zo_launcher/gui_imgui.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

inline bool operator==(const ImVec2& a, const ImVec2& b) { return a.x == b.x && a.y == b.y; }
inline std::ostream& operator<<(std::ostream& out, const ImVec2& v) { return out << "(" << v.x << ", " << v.y << ")"; }

namespace qlm {
namespace {

// A headless ImGui context with the window's fonts, frames of 1280 x 720.
class HeadlessImGui {
 public:
  explicit HeadlessImGui(float scale = 1) : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {1280, 720};
    io.DeltaTime = 1.0f / 60.0f;
    fonts_ = ImGuiFonts::install(*io.Fonts, scale);
    upload();
    frame([](Painter&) {});  // ImGui finds the window under the pointer from the frame before
  }
  ~HeadlessImGui() { ImGui::DestroyContext(context_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  [[nodiscard]] ImGuiFonts& fonts() { return *fonts_; }

  // As the window's loop does: a frame whose texts brought characters that the atlas lacks is
  // painted again once the atlas has them. Gives whether the atlas was rebuilt.
  template <class Paint>
  bool frame_with_glyphs(Paint paint) {
    frame(paint);
    if (!fonts_->needs_rebuild()) return false;
    fonts_->rebuild(*ImGui::GetIO().Fonts);
    upload();
    frame(paint);
    return true;
  }

  // Runs one frame with the pointer at `mouse` (button down or not); gives the root window's
  // draw list of that frame.
  template <class Paint>
  const ImDrawList& frame(Paint paint, ImVec2 mouse = {-1, -1}, bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    {
      ImGuiRootWindow root;
      ImGuiPainter painter(*fonts_);
      paint(painter);
    }
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
      if (data->CmdLists[i]->VtxBuffer.Size > 0) return *data->CmdLists[i];
    }
    static const ImDrawList empty(nullptr);
    return empty;
  }

 private:
  static void upload() {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ImGuiContext* context_;
  std::optional<ImGuiFonts> fonts_;
};

ImU32 packed(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// The bounds of every vertex of a colour.
ImRect bounds_of(const ImDrawList& list, Color color) {
  ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
  for (const ImDrawVert& v : list.VtxBuffer) {
    if (v.col == packed(color)) box.Add(v.pos);
  }
  return box;
}

TEST(ImGuiFonts, EveryFamilyAndSizeHasTheWindowsGlyphs) {
  HeadlessImGui gui;
  struct Case {
    FontFamily family;
    float size;
  };
  const Case cases[] = {{FontFamily::kProportional, 12}, {FontFamily::kProportional, 13},
                        {FontFamily::kProportional, 15}, {FontFamily::kProportional, 16},
                        {FontFamily::kHeading, 26},      {FontFamily::kHeading, 28},
                        {FontFamily::kSemi, 14}};
  for (const Case& c : cases) {
    ImFont* font = gui.fonts().get(c.family, c.size);
    ASSERT_NE(font, nullptr);
    EXPECT_FLOAT_EQ(font->FontSize, c.size);
    // Letters, the em dash, the ellipsis and the middle dot of the window's texts.
    for (ImWchar ch : {ImWchar('Q'), ImWchar('g'), ImWchar(0x2014), ImWchar(0x2026), ImWchar(0x00B7)}) {
      EXPECT_NE(font->FindGlyphNoFallback(ch), nullptr) << "U+" << std::hex << ch << " at " << c.size;
    }
  }
  // Body texts start with Latin-1 as well; a character none of them has is U+FFFD.
  ImFont* body = gui.fonts().get(FontFamily::kProportional, 16);
  for (ImWchar ch : {ImWchar(0x00E9), ImWchar(0x00B0), ImWchar(0x00B2)}) {
    EXPECT_NE(body->FindGlyphNoFallback(ch), nullptr) << "U+" << std::hex << ch;
  }
  EXPECT_EQ(body->FallbackChar, 0xFFFD);
  // The three families are different faces: the same word is not equally wide.
  const float heading = gui.fonts().get(FontFamily::kHeading, 26)->CalcTextSizeA(26, FLT_MAX, 0, "Settings").x;
  const float body_w = gui.fonts().get(FontFamily::kProportional, 15)->CalcTextSizeA(26, FLT_MAX, 0, "Settings").x;
  const float semi = gui.fonts().get(FontFamily::kSemi, 14)->CalcTextSizeA(26, FLT_MAX, 0, "Settings").x;
  EXPECT_NE(heading, body_w);
  EXPECT_NE(semi, body_w);
}

std::vector<unsigned int> code_points_of(std::string_view text) {
  std::vector<unsigned int> result;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    p += ImTextCharFromUtf8(&c, p, end);
    result.push_back(c);
  }
  return result;
}

// How many glyph quads of the draw list show the font's fallback glyph (U+FFFD): the quads whose
// top left corner is the glyph's.
int fallback_quads(const ImDrawList& list, const ImFont& font) {
  const ImFontGlyph* fallback = font.FallbackGlyph;
  int quads = 0;
  for (const ImDrawVert& v : list.VtxBuffer) {
    if (v.uv.x == fallback->U0 && v.uv.y == fallback->V0) ++quads;
  }
  return quads;
}

TEST(ImGuiFonts, EveryCharacterThatAFontOfTheFamilyHasIsDrawnWithIt) {
  HeadlessImGui gui;
  const std::string news = "Minus −5 °C, a third ⅓ off, x² and H₂O, Ἀθῆναι";
  const TextStyle body{FontFamily::kProportional, 16, colors::kParchment};
  auto paint_news = [&](Painter& p) { p.wrapped_text({922, 124}, news, body, 328); };

  // The first frame meets characters the atlas was not built with; the frame after the rebuild
  // draws every one of them with its own glyph, none with U+FFFD.
  EXPECT_TRUE(gui.frame_with_glyphs(paint_news));
  EXPECT_FALSE(gui.fonts().needs_rebuild());
  const ImFont* font = gui.fonts().get(FontFamily::kProportional, 16);
  for (unsigned int c : code_points_of(news)) {
    EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << c;
  }
  EXPECT_EQ(fallback_quads(gui.frame(paint_news), *font), 0);
  EXPECT_FALSE(gui.frame_with_glyphs(paint_news));  // nothing new: no more rebuilds

  // The other sizes of the family got the characters too (the status line, the notice).
  EXPECT_NE(gui.fonts().get(FontFamily::kProportional, 13)->FindGlyphNoFallback(0x2153), nullptr);

  // Headings: Cinzel has no Greek; Noto Sans, next in the list, draws it.
  auto paint_heading = [](Painter& p) { p.text({922, 44}, Anchor::kLeftTop, "Ἀθῆναι", {FontFamily::kHeading, 26, {}}); };
  EXPECT_TRUE(gui.frame_with_glyphs(paint_heading));
  const ImFont* heading = gui.fonts().get(FontFamily::kHeading, 26);
  EXPECT_EQ(fallback_quads(gui.frame(paint_heading), *heading), 0);
  EXPECT_NE(heading->FindGlyphNoFallback(0x1F08), nullptr);

  // A character that no font of the family has (CJK) is U+FFFD, and asks for one rebuild only.
  auto paint_cjk = [&](Painter& p) { p.wrapped_text({922, 124}, "中", body, 328); };
  EXPECT_TRUE(gui.frame_with_glyphs(paint_cjk));
  font = gui.fonts().get(FontFamily::kProportional, 16);
  EXPECT_EQ(font->FindGlyphNoFallback(0x4E2D), nullptr);
  EXPECT_EQ(fallback_quads(gui.frame(paint_cjk), *font), 1);
  EXPECT_FALSE(gui.frame_with_glyphs(paint_cjk));
}

TEST(ImGuiFonts, AtTheDisplayScaleFontsAreRasterisedLargerAndMeasureTheSameInPoints) {
  Rect at_one{};
  Vec2 wrapped_at_one{};
  {
    HeadlessImGui gui(1);
    gui.frame([&](Painter& p) {
      at_one = p.text({1086, 682}, Anchor::kCenterTop, "Settings", {FontFamily::kSemi, 14, {}});
      wrapped_at_one = p.wrapped_size("The spring update brings the old moor road back.", {}, 328);
    });
  }
  HeadlessImGui gui(2);
  EXPECT_FLOAT_EQ(gui.fonts().get(FontFamily::kSemi, 14)->FontSize, 28);
  EXPECT_FLOAT_EQ(gui.fonts().get(FontFamily::kHeading, 26)->FontSize, 52);
  Rect at_two{};
  Vec2 wrapped_at_two{};
  gui.frame([&](Painter& p) {
    at_two = p.text({1086, 682}, Anchor::kCenterTop, "Settings", {FontFamily::kSemi, 14, {}});
    wrapped_at_two = p.wrapped_size("The spring update brings the old moor road back.", {}, 328);
  });
  EXPECT_FLOAT_EQ(at_two.height(), 14);
  EXPECT_NEAR(at_two.width(), at_one.width(), 1.0f);
  EXPECT_NEAR((at_two.min.x + at_two.max.x) / 2, 1086, 0.01f);
  EXPECT_FLOAT_EQ(wrapped_at_two.y, wrapped_at_one.y);
}

TEST(ImGuiPainter, RectanglesLinesAndMeshesLandWhereAsked) {
  HeadlessImGui gui;
  const Color fill{1, 2, 3, 255};
  const Color outline{4, 5, 6, 255};
  const Color line{7, 8, 9, 140};
  const Color a{10, 11, 12, 204};
  const Color b{10, 11, 12, 0};
  const ImDrawList& list = gui.frame([&](Painter& p) {
    p.fill_rect({{922, 568}, {1250, 574}}, fill);
    p.stroke_rect({{922, 104}, {1250, 140}}, outline);
    p.line({892.5f, 0}, {892.5f, 720}, line);
    const MeshVertex vertices[] = {{{100, 100}, a}, {{200, 100}, a}, {{150, 200}, b}, {{250, 250}, b}};
    const std::uint16_t indices[] = {0, 1, 2, 1, 3, 2};
    p.mesh(vertices, indices);
  });

  const ImRect f = bounds_of(list, fill);
  EXPECT_EQ(f.Min, ImVec2(922, 568));
  EXPECT_EQ(f.Max, ImVec2(1250, 574));

  // Anti-aliased strokes carry a fringe of 1 pixel on each side of their 1-pixel core.
  const ImRect o = bounds_of(list, outline);  // the core lies just inside the rectangle
  EXPECT_NEAR(o.Min.x + 1.5f, 922.5f, 0.02f);
  EXPECT_NEAR(o.Min.y + 1.5f, 104.5f, 0.02f);
  EXPECT_NEAR(o.Max.x - 1.5f, 1249.5f, 0.02f);
  EXPECT_NEAR(o.Max.y - 1.5f, 139.5f, 0.02f);

  const ImRect l = bounds_of(list, line);  // centred on x = 892.5: the pixel column 892
  EXPECT_NEAR(l.GetCenter().x, 892.5f, 0.01f);
  EXPECT_NEAR(l.GetWidth(), 3.0f, 0.01f);

  // The mesh keeps its vertices, colours and triangles, with the plain white texel.
  std::vector<ImDrawVert> mesh;
  for (const ImDrawVert& v : list.VtxBuffer) {
    if (v.col == packed(a) || v.col == packed(b)) mesh.push_back(v);
  }
  ASSERT_EQ(mesh.size(), 4u);
  EXPECT_EQ(mesh[2].pos, ImVec2(150, 200));
  EXPECT_EQ(mesh[2].col, packed(b));
  EXPECT_EQ(mesh[0].uv, ImGui::GetIO().Fonts->TexUvWhitePixel);
  const int first_mesh_vertex = static_cast<int>(std::find_if(list.VtxBuffer.begin(), list.VtxBuffer.end(),
                                                              [&](const ImDrawVert& v) { return v.col == packed(a); }) -
                                                 list.VtxBuffer.begin());
  const ImDrawIdx* last = list.IdxBuffer.end();
  const std::vector<ImDrawIdx> tail(last - 6, last);
  const std::vector<ImDrawIdx> expected = {0, 1, 2, 1, 3, 2};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(tail[i] - first_mesh_vertex, expected[i]);
  }
}

TEST(ImGuiPainter, TextIsPlacedByItsAnchorAndWrapped) {
  HeadlessImGui gui;
  const TextStyle style{FontFamily::kSemi, 14, {242, 193, 78, 255}};
  Rect centre_top{};
  Rect centre{};
  Rect left_centre{};
  Vec2 wrapped{};
  Vec2 single{};
  const std::string long_text =
      "The spring update brings the old moor road back, with new quests for every level and a "
      "reworked harbour in the south.";
  gui.frame([&](Painter& p) {
    centre_top = p.text({1086, 682}, Anchor::kCenterTop, "Settings", style);
    centre = p.text({1086, 628}, Anchor::kCenter, "Play", {FontFamily::kHeading, 28, {}});
    left_centre = p.text({934, 122}, Anchor::kLeftCenter, "Verify files", {});
    wrapped = p.wrapped_size(long_text, {FontFamily::kProportional, 16, {}}, 328);
    single = p.wrapped_size("Short", {FontFamily::kProportional, 16, {}}, 328);
    p.wrapped_text({922, 124}, long_text, {FontFamily::kProportional, 16, {}}, 328);
    EXPECT_EQ(p.wrapped_size("", {}, 328), Vec2{});
  });
  EXPECT_NEAR((centre_top.min.x + centre_top.max.x) / 2, 1086, 0.01);
  EXPECT_FLOAT_EQ(centre_top.min.y, 682);
  EXPECT_FLOAT_EQ(centre_top.height(), 14);
  EXPECT_GT(centre_top.width(), 40);
  EXPECT_NEAR((centre.min.x + centre.max.x) / 2, 1086, 0.01);
  EXPECT_NEAR((centre.min.y + centre.max.y) / 2, 628, 0.01);
  EXPECT_FLOAT_EQ(left_centre.min.x, 934);
  EXPECT_NEAR((left_centre.min.y + left_centre.max.y) / 2, 122, 0.01);
  EXPECT_LE(wrapped.x, 328);
  EXPECT_GE(wrapped.y, 2 * 16);  // several lines
  EXPECT_FLOAT_EQ(single.y, 16);
}

TEST(ImGuiPainter, ClickIsAPressAndReleaseOnTheControlAndHoverSenseNeverClicks) {
  HeadlessImGui gui;
  const Rect button{{922, 594}, {1250, 662}};
  const ImVec2 inside{1000, 600};
  std::vector<Interaction> clicks;
  std::vector<Interaction> hovers;
  auto paint = [&](Painter& p) {
    clicks.push_back(p.interact(button, "primary", 0, Sense::kClick));
    hovers.push_back(p.interact({{922, 104}, {1250, 140}}, "set", 0, Sense::kHover));
  };
  gui.frame(paint, inside, false);
  gui.frame(paint, inside, true);
  gui.frame(paint, inside, false);
  gui.frame(paint, {10, 10}, false);
  ASSERT_EQ(clicks.size(), 4u);
  EXPECT_TRUE(clicks[0].hovered);
  EXPECT_FALSE(clicks[0].clicked);
  EXPECT_FALSE(clicks[1].clicked);
  EXPECT_TRUE(clicks[2].clicked);
  EXPECT_FALSE(clicks[3].hovered);
  EXPECT_FALSE(clicks[3].clicked);

  // A press outside and a release inside is no click; neither is a hover-only control ever.
  hovers.clear();
  clicks.clear();
  gui.frame(paint, {1000, 120}, false);
  gui.frame(paint, {10, 10}, true);
  gui.frame(paint, {1000, 120}, true);
  gui.frame(paint, inside, false);
  EXPECT_TRUE(hovers[0].hovered);
  for (const Interaction& i : hovers) EXPECT_FALSE(i.clicked);
  for (const Interaction& i : clicks) EXPECT_FALSE(i.clicked);
}

TEST(ImGuiPainter, SameIdWithAnotherSaltIsAnotherControl) {
  HeadlessImGui gui;
  std::vector<bool> clicked(2);
  auto paint = [&](Painter& p) {
    for (int i = 0; i < 2; ++i) {
      const float y = 104.0f + 46.0f * static_cast<float>(i);
      if (p.interact({{922, y}, {1250, y + 36}}, "set", i, Sense::kClick).clicked) clicked[static_cast<std::size_t>(i)] = true;
    }
  };
  gui.frame(paint, {1000, 160}, false);
  gui.frame(paint, {1000, 160}, true);
  gui.frame(paint, {1000, 160}, false);
  EXPECT_FALSE(clicked[0]);
  EXPECT_TRUE(clicked[1]);
}

TEST(ImGuiPainter, PointingHandLastsOneFrame) {
  HeadlessImGui gui;
  gui.frame([](Painter& p) { p.set_hand_cursor(); });
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
  gui.frame([](Painter&) {});
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

}  // namespace
}  // namespace qlm
