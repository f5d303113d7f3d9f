/*
 * Keeps the window's fonts in an ImGui atlas built from the embedded font bytes, rasterising only
 * the characters texts need: install marks the fixed start characters, every text the painter
 * measures or draws notes its new characters, and when needs_rebuild reports pending characters
 * the caller clears and rebuilds the atlas between frames. ImGuiRootWindow opens the full-display
 * ImGui window for one frame and closes it in its destructor. ImGuiPainter must be made while that
 * window is current, because it takes that window's draw list once, then turns each Painter call
 * into ImDrawList primitives or ImGui item behaviour. Font lookups go through the entries that the
 * last build filled.
 */
#include "zo_launcher/gui_imgui.h"

#include <cfloat>
#include <cmath>
#include <span>

#include <imgui.h>
#include <imgui_internal.h>

#include "zo_launcher/assets.h"

namespace qlm {
namespace {

// Characters every font starts with: printable ASCII, the replacement character (ImGui's
// fallback for a character no font of the family has), and the punctuation of the window's own
// texts ("…", "—", "·"). The body family also starts with Latin-1, common in news texts.
constexpr char32_t kStartChars[] = {0xFFFD, 0x2026, 0x2014, 0x00B7};
// Each pair is an inclusive first and last code point.
constexpr char32_t kBodyStart[][2] = {{0x0020, 0x007E}, {0x00A0, 0x00FF}};
constexpr char32_t kLabelStart[][2] = {{0x0020, 0x007E}};

struct FontSpec {
  FontFamily family;
  // The size in points; the pixel size is this times the display scale.
  float size;
};
// Every family and size the layout uses; the first is ImGui's default font.
constexpr FontSpec kFonts[] = {
    {FontFamily::kProportional, 15}, {FontFamily::kProportional, 12}, {FontFamily::kProportional, 13},
    {FontFamily::kProportional, 16}, {FontFamily::kHeading, 26},      {FontFamily::kHeading, 28},
    {FontFamily::kSemi, 14},
};

// With merge set, the glyphs are added to the font added just before, filling only the characters
// it lacks. OversampleH 2 rasterises at twice the horizontal resolution for smoother sub-pixel
// placement.
ImFont* add_font(ImFontAtlas& atlas, std::span<const unsigned char> data, float pixels, bool merge,
                 const ImWchar* ranges) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  config.MergeMode = merge;
  config.OversampleH = 2;
  config.OversampleV = 1;
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()), pixels,
                                    &config, ranges);
}

// The enum's value indexes wanted_ directly, so every FontFamily value must be below 3.
std::size_t family_index(FontFamily family) { return static_cast<std::size_t>(family); }

ImU32 im_color(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 im_vec(Vec2 v) { return {v.x, v.y}; }

}  // namespace

ImGuiFonts ImGuiFonts::install(ImFontAtlas& atlas, float scale) {
  ImGuiFonts fonts;
  // The scale is stored before add_fonts, which multiplies every size by it.
  fonts.scale_ = scale;
  for (FontFamily family : {FontFamily::kProportional, FontFamily::kHeading, FontFamily::kSemi}) {
    std::vector<bool>& has = fonts.wanted_[family_index(family)].has;
    // Every start character lies below 0x10000, inside the has table.
    for (char32_t c : kStartChars) has[c] = true;
    const auto& start = family == FontFamily::kProportional ? std::span<const char32_t[2]>(kBodyStart)
                                                             : std::span<const char32_t[2]>(kLabelStart);
    for (const auto& range : start) {
      for (char32_t c = range[0]; c <= range[1]; ++c) has[c] = true;
    }
  }
  fonts.add_fonts(atlas);
  return fonts;
}

void ImGuiFonts::add_fonts(ImFontAtlas& atlas) {
  for (Wanted& wanted : wanted_) {
    wanted.ranges.clear();
    // Turns the set of wanted characters into inclusive pairs: with 0x20 to 0x7E and 0xA0 wanted,
    // the list becomes 0x20, 0x7E, 0xA0, 0xA0, 0. The scan starts at 1 because 0 ends the list.
    for (std::size_t c = 1; c < wanted.has.size(); ++c) {
      if (!wanted.has[c]) continue;
      // When this character directly follows the current pair's end, that pair is extended instead
      // of opening a new one.
      if (!wanted.ranges.empty() && wanted.ranges.back() == c - 1) {
        wanted.ranges.back() = static_cast<ImWchar>(c);
      } else {
        wanted.ranges.push_back(static_cast<ImWchar>(c));
        wanted.ranges.push_back(static_cast<ImWchar>(c));
      }
    }
    wanted.ranges.push_back(0);
  }
  entries_.clear();
  for (const FontSpec& spec : kFonts) {
    // Example: 15 points at scale 1.5 are rasterised at 22.5 pixels, but the entry keeps 15 so
    // lookups and drawing stay in points.
    const float pixels = spec.size * scale_;
    const ImWchar* ranges = wanted_[family_index(spec.family)].ranges.data();
    ImFont* font = nullptr;
    switch (spec.family) {
      case FontFamily::kProportional:
        font = add_font(atlas, assets::kNoto, pixels, false, ranges);
        break;
      case FontFamily::kHeading:
        font = add_font(atlas, assets::kCinzel, pixels, false, ranges);
        // Noto is merged with the same ranges, so a character Cinzel lacks is drawn from Noto
        // within the same ImFont.
        add_font(atlas, assets::kNoto, pixels, true, ranges);
        break;
      case FontFamily::kSemi:
        font = add_font(atlas, assets::kNotoSemi, pixels, false, ranges);
        add_font(atlas, assets::kNoto, pixels, true, ranges);
        break;
    }
    // The pointer recorded is the primary font's; merged fonts add no entries of their own.
    entries_.push_back({spec.family, spec.size, font});
  }
  // The glyph ranges live in this object: build while they are sure to be where the atlas was
  // told they are.
  atlas.Build();
  // Cleared only after the build, so every character noted up to now is part of the new atlas.
  pending_ = false;
}

void ImGuiFonts::note_text(FontFamily family, std::string_view text) {
  Wanted& wanted = wanted_[family_index(family)];
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int length = ImTextCharFromUtf8(&c, p, end);
    // Advancing at least one byte keeps a malformed sequence from stalling the loop.
    p += length > 0 ? length : 1;
    // Control characters, code points beyond the table and characters already wanted are skipped,
    // so pending_ becomes true only for a new character.
    if (c < 0x20 || c >= wanted.has.size() || wanted.has[c]) continue;
    wanted.has[c] = true;
    pending_ = true;
  }
}

void ImGuiFonts::rebuild(ImFontAtlas& atlas) {
  // Clear drops every font and the texture; add_fonts then refills entries_ with the new pointers.
  atlas.Clear();
  add_fonts(atlas);
}

ImFont* ImGuiFonts::get(FontFamily family, float size) const {
  ImFont* best = nullptr;
  float best_distance = FLT_MAX;
  // Nearest size by absolute difference; on a tie the earlier entry stays, since only a strictly
  // smaller distance replaces it. Example: proportional at 14 finds 15 first (distance 1), and the
  // later 13, also at distance 1, does not replace it.
  for (const Entry& e : entries_) {
    if (e.family != family) continue;
    const float distance = std::fabs(e.size - size);
    if (distance < best_distance) {
      best = e.font;
      best_distance = distance;
    }
  }
  // A family without entries, or a null font from a failed load, falls back to the atlas's first
  // font.
  return best != nullptr ? best : ImGui::GetIO().Fonts->Fonts[0];
}

ImGuiRootWindow::ImGuiRootWindow() {
  // The next-window settings must come before Begin to apply to it.
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  // The three style pushes here are the three PopStyleVar(3) removes in the destructor.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                                      ImGuiWindowFlags_NoScrollWithMouse;
  // "##" hides the label, and the flags keep the window fixed, unsaved and without scrolling,
  // navigation or a background of its own.
  ImGui::Begin("##quellmoor", nullptr, kFlags);
  // With intersect off, the clip rectangle covers the whole display rather than only the window's
  // inner area.
  ImGui::PushClipRect({0, 0}, ImGui::GetIO().DisplaySize, false);
}

ImGuiRootWindow::~ImGuiRootWindow() {
  // Undoes the constructor's steps in reverse order.
  ImGui::PopClipRect();
  ImGui::End();
  ImGui::PopStyleVar(3);
}

// Takes the draw list of the window current at construction, so the painter must be made inside an
// ImGuiRootWindow.
ImGuiPainter::ImGuiPainter(ImGuiFonts& fonts) : fonts_(fonts), list_(ImGui::GetWindowDrawList()) {
  // Anti-aliased edges one pixel wide at any display scale (ImGui's fringe is in points).
  list_->_FringeScale = 1.0f / fonts.scale();
}

void ImGuiPainter::fill_rect(const Rect& rect, Color color) {
  list_->AddRectFilled(im_vec(rect.min), im_vec(rect.max), im_color(color));
}

void ImGuiPainter::stroke_rect(const Rect& rect, Color color) {
  // ImGui strokes a 1-pixel outline half a pixel inside the given corners: inside the rectangle.
  list_->AddRect(im_vec(rect.min), im_vec(rect.max), im_color(color), 0.0f, 0, 1.0f);
}

void ImGuiPainter::line(Vec2 from, Vec2 to, Color color) {
  // AddLine centres its stroke half a pixel right of and below the given points; the layout's
  // points are the stroke's centre.
  list_->AddLine({from.x - 0.5f, from.y - 0.5f}, {to.x - 0.5f, to.y - 0.5f}, im_color(color), 1.0f);
}

void ImGuiPainter::mesh(std::span<const MeshVertex> vertices, std::span<const std::uint16_t> indices) {
  // Reserves exactly the counts that the loops below write, as PrimReserve requires; every index
  // must be below vertices.size().
  list_->PrimReserve(static_cast<int>(indices.size()), static_cast<int>(vertices.size()));
  const auto base = static_cast<ImDrawIdx>(list_->_VtxCurrentIdx);  // after PrimReserve, which may rebase
  // Every vertex samples the atlas's white pixel, so the mesh shows its vertex colours untextured.
  const ImVec2 white = list_->_Data->TexUvWhitePixel;
  for (const MeshVertex& v : vertices) list_->PrimWriteVtx(im_vec(v.pos), white, im_color(v.color));
  for (std::uint16_t i : indices) list_->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
}

void ImGuiPainter::image(const Texture& texture, const Rect& rect, const Rect& uv) {
  // A white tint leaves the texture's colours unchanged.
  list_->AddImage(reinterpret_cast<ImTextureID>(texture.id), im_vec(rect.min), im_vec(rect.max), im_vec(uv.min),
                  im_vec(uv.max), IM_COL32_WHITE);
}

Rect ImGuiPainter::text(Vec2 pos, Anchor anchor, std::string_view text, const TextStyle& style) {
  // Noted before drawing, so characters missing from the atlas are queued for the next rebuild;
  // until then ImGui draws its fallback for them.
  fonts_.note_text(style.family, text);
  ImFont* font = fonts_.get(style.family, style.size);
  const char* end = text.data() + text.size();
  // Measured without wrapping; the size moves the anchor point to the text's top-left corner.
  const ImVec2 size = font->CalcTextSizeA(style.size, FLT_MAX, 0.0f, text.data(), end);
  Vec2 top_left = pos;
  switch (anchor) {
    case Anchor::kLeftTop:
      break;
    case Anchor::kLeftCenter:
      top_left.y -= size.y / 2;
      break;
    case Anchor::kCenterTop:
      top_left.x -= size.x / 2;
      break;
    case Anchor::kCenter:
      top_left.x -= size.x / 2;
      top_left.y -= size.y / 2;
      break;
  }
  // An empty text draws nothing but still returns its box at the anchored position.
  if (!text.empty()) list_->AddText(font, style.size, im_vec(top_left), im_color(style.color), text.data(), end);
  return {top_left, {top_left.x + size.x, top_left.y + size.y}};
}

Vec2 ImGuiPainter::wrapped_size(std::string_view text, const TextStyle& style, float wrap_width) {
  // An empty text measures zero and notes nothing.
  if (text.empty()) return {0, 0};
  fonts_.note_text(style.family, text);
  ImFont* font = fonts_.get(style.family, style.size);
  // Measured with the same wrap width that wrapped_text draws with, so the size matches what is
  // drawn.
  const ImVec2 size = font->CalcTextSizeA(style.size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
  return {size.x, size.y};
}

void ImGuiPainter::wrapped_text(Vec2 pos, std::string_view text, const TextStyle& style, float wrap_width) {
  if (text.empty()) return;
  fonts_.note_text(style.family, text);
  ImFont* font = fonts_.get(style.family, style.size);
  list_->AddText(font, style.size, im_vec(pos), im_color(style.color), text.data(), text.data() + text.size(),
                 wrap_width);
}

Interaction ImGuiPainter::interact(const Rect& rect, std::string_view id, int salt, Sense sense) {
  // The ID combines the string with the salt inside the current window, so "news" with indices 0,
  // 1 and 2 makes three distinct controls.
  ImGui::PushID(id.data(), id.data() + id.size());
  const ImGuiID control = ImGui::GetCurrentWindow()->GetID(salt);
  ImGui::PopID();
  const ImRect box(im_vec(rect.min), im_vec(rect.max));
  // Registering the box as an item is what lets ImGui's hover and click tests find it.
  ImGui::ItemAdd(box, control);
  Interaction result;
  if (sense == Sense::kClick) {
    bool held = false;
    // ButtonBehavior reports clicked when a press on the box is released on it and fills hovered;
    // the held state is not used.
    result.clicked = ImGui::ButtonBehavior(box, control, &result.hovered, &held, ImGuiButtonFlags_NoNavFocus);
  } else {
    // A hover-only control never reports a click.
    result.hovered = ImGui::ItemHoverable(box, control);
  }
  return result;
}

// Applies to the current frame only; the caller sets it again on every frame the pointer hovers.
void ImGuiPainter::set_hand_cursor() { ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); }

}  // namespace qlm
