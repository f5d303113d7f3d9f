// The window's fixed layout: every rectangle, line, picture and text at its place in the
// 1280 x 720 client area, and the controls under the pointer. The left 892 points show the key
// art with the logo; the right 388 points are the panel with News or Settings, the notice, the
// status line, the progress bar, the primary button and the Settings/Back link.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "zo_launcher/gui_app.h"
#include "zo_launcher/gui_layout.h"

namespace qlm {
namespace {

// Every family and size used here has an exact entry in ImGuiFonts' kFonts, so font lookups never
// fall back to a nearest size.
constexpr TextStyle kHeadingStyle{FontFamily::kHeading, 26, colors::kAmber};
constexpr TextStyle kNewsDateStyle{FontFamily::kProportional, 15, colors::kAmber};
constexpr TextStyle kNewsTextStyle{FontFamily::kProportional, 16, colors::kParchment};
constexpr TextStyle kNoNewsStyle{FontFamily::kProportional, 15, colors::kMuted};
constexpr TextStyle kRowStyle{FontFamily::kProportional, 15, colors::kParchment};
constexpr TextStyle kFooterStyle{FontFamily::kProportional, 12, colors::kMuted};
constexpr TextStyle kNoticeStyle{FontFamily::kProportional, 13, colors::kMuted};
constexpr TextStyle kStatusStyle{FontFamily::kProportional, 15, colors::kParchment};
constexpr TextStyle kButtonStyle{FontFamily::kHeading, 28, colors::kNightBlue};
constexpr TextStyle kLinkStyle{FontFamily::kSemi, 14, colors::kAmber};

constexpr float kPanelLeft = 892;
constexpr float kContentLeft = 922;
constexpr float kContentRight = 1250;
// The content column's width: 1250 minus 922, leaving 30 points of margin on both sides of the
// panel.
constexpr float kWrapWidth = 328;

void paint_heading(Painter& p, std::string_view heading) {
  p.text({kContentLeft, 44}, Anchor::kLeftTop, heading, kHeadingStyle);
  // The rule sits under the heading; the content below starts at y 100 or 104.
  p.line({kContentLeft, 84}, {kContentRight, 84}, colors::kAmberRule);
}

void paint_news(LauncherApp& app, Frame& frame) {
  Painter& p = frame.painter;
  paint_heading(p, "News");
  const auto& items = app.news_cache.items;
  if (items.empty()) {
    p.text({kContentLeft, 100}, Anchor::kLeftTop, "No news yet.", kNoNewsStyle);
    return;
  }
  float y = 100;
  // At most kShownNewsItems items are shown, from the start of the cache.
  const std::size_t shown = std::min<std::size_t>(items.size(), kShownNewsItems);
  for (std::size_t i = 0; i < shown; ++i) {
    const CachedNews& item = items[i];
    p.text({kContentLeft, y}, Anchor::kLeftTop, item.date, kNewsDateStyle);
    // Measured before drawing so that the clickable area and the next item's position follow the
    // wrapped text's real height.
    const Vec2 size = p.wrapped_size(item.text, kNewsTextStyle, kWrapWidth);
    const Vec2 top_left{kContentLeft, y + 24};
    p.wrapped_text(top_left, item.text, kNewsTextStyle, kWrapWidth);
    if (item.link) {
      const Rect area{top_left, {top_left.x + size.x, top_left.y + size.y}};
      // The item index as salt gives every linked item its own control; the click is handled
      // within the same frame.
      const Interaction r = p.interact(area, "news", static_cast<int>(i), Sense::kClick);
      if (r.hovered) p.set_hand_cursor();
      if (r.clicked) click_news_item(app, frame, *item.link);
    }
    // Spacing per item: date at y, text 24 below, rule 16 below the text, next item 16 below the
    // rule. Example: y 100 and a text 40 tall put the rule at 180 and the next item at 196.
    const float rule = y + 24 + size.y + 16;
    p.line({kContentLeft, rule}, {kContentRight, rule}, colors::kAmberRule);
    y = rule + 16;
  }
}

void paint_settings(LauncherApp& app, Frame& frame) {
  Painter& p = frame.painter;
  paint_heading(p, "Settings");
  for (int i = 0; i < 5; ++i) {
    const Rect row = settings_row_rect(i);
    const Interaction r = p.interact(row, "set", i, Sense::kClick);
    // The hover result from this frame's interact picks the outline colour.
    p.stroke_rect(row, r.hovered ? colors::kAmber : colors::kBronze);
    // The label's vertical centre is half the row's 36-point height below its top.
    p.text({934, row.min.y + 18}, Anchor::kLeftCenter, kSettingsRows[i], kRowStyle);
    if (r.clicked) click_settings_row(app, frame, i);
  }
  // Row 4 ends at y 324, so the footer at 340 sits below all five rows.
  p.text({kContentLeft, 340}, Anchor::kLeftTop, footer_text(app.news_cache), kFooterStyle);
}

}  // namespace

Rect keyart_uv(const Texture& texture) {
  // Crops the texture to fill the 892 by 720 area without stretching: a wider texture loses equal
  // parts left and right, a taller one top and bottom. Example: 1920 by 1080 gives u from about
  // 0.152 to 0.848. A zero height counts as an exact fit and shows the whole texture.
  const float t = kPanelLeft / 720.0f;
  const float a = texture.height > 0 ? static_cast<float>(texture.width) / static_cast<float>(texture.height) : t;
  if (a > t) return {{(1 - t / a) / 2, 0}, {(1 + t / a) / 2, 1}};
  return {{0, (1 - a / t) / 2}, {1, (1 + a / t) / 2}};
}

float logo_height(const Texture& logo) {
  // The logo is 200 points wide with its height from its aspect ratio; example: 400 by 200 gives
  // 100. The max keeps a zero width from dividing by zero.
  return 200.0f * static_cast<float>(logo.height) / static_cast<float>(std::max(logo.width, 1));
}

LogoShadow logo_shadow(float h) {
  LogoShadow shadow;
  // The centre is the middle of the logo's box, x from 44 to 244 and y from 40 to 40 plus h.
  const Vec2 c{144, (40 + (40 + h)) / 2};
  const float r = h * 0.7f * 1.4f;
  shadow.vertices[0] = {c, colors::kShadow};
  constexpr int kSteps = 48;
  for (int i = 0; i < kSteps; ++i) {
    const float theta = (static_cast<float>(i) / kSteps) * 2 * std::numbers::pi_v<float>;
    const float cs = std::cos(theta);
    const float sn = std::sin(theta);
    // Vertex 0 is the centre, vertex 1 + 2i the i-th point of an inner ellipse in shadow colour,
    // vertex 2 + 2i the matching point of an outer ellipse twice as wide and tall in clear colour,
    // so the shadow fades out between them.
    shadow.vertices[1 + 2 * i] = {{c.x + 98 * cs, c.y + (r / 2) * sn}, colors::kShadow};
    shadow.vertices[2 + 2 * i] = {{c.x + 196 * cs, c.y + r * sn}, colors::kClear};
  }
  std::size_t k = 0;
  for (int i = 0; i < kSteps; ++i) {
    const auto inner = static_cast<std::uint16_t>(1 + 2 * i);
    const auto outer = static_cast<std::uint16_t>(2 + 2 * i);
    // The modulo wraps the last step back to step 0 and closes the ring.
    const int j = (i + 1) % kSteps;
    const auto inner_j = static_cast<std::uint16_t>(1 + 2 * j);
    const auto outer_j = static_cast<std::uint16_t>(2 + 2 * j);
    // Nine indices per step: a fan triangle from the centre to two inner points, and two triangles
    // for the band between the rings; 48 steps write 432 indices.
    for (std::uint16_t v : {std::uint16_t{0}, inner, inner_j, inner, outer, outer_j, inner, outer_j, inner_j}) {
      shadow.indices[k++] = v;
    }
  }
  return shadow;
}

Rect settings_row_rect(int index) {
  const float y = 104.0f + 46.0f * static_cast<float>(index);
  return {{kContentLeft, y}, {kContentRight, y + 36}};
}

void paint_frame(LauncherApp& app, Frame& frame) {
  // Draw order sets what covers what: each later call paints over the earlier ones.
  Painter& p = frame.painter;
  // The background shows only through a key art that is not opaque (the panel, opaque too,
  // covers the rest): under an opaque one it is not drawn, which spares the renderer a whole
  // window of pixels on every frame.
  if (!app.keyart_texture.opaque) p.fill_rect({{0, 0}, {1280, 720}}, colors::kNightBlue);
  p.image(app.keyart_texture, {{0, 0}, {kPanelLeft, 720}}, keyart_uv(app.keyart_texture));

  const float h = logo_height(app.logo_texture);
  const LogoShadow shadow = logo_shadow(h);
  p.mesh(shadow.vertices, shadow.indices);
  p.image(app.logo_texture, {{44, 40}, {244, 40 + h}}, {{0, 0}, {1, 1}});

  p.fill_rect({{kPanelLeft, 0}, {1280, 720}}, colors::kPanel);
  // With line's half-point shift, the stroke centred on 892.5 covers the pixel column at x 892.
  p.line({kPanelLeft + 0.5f, 0}, {kPanelLeft + 0.5f, 720}, colors::kBronze);

  if (app.settings_open) {
    paint_settings(app, frame);
  } else {
    paint_news(app, frame);
  }

  // A status line wider than the panel's content takes as many lines as it needs, growing
  // upwards so that its last line stays at y = 540 above the progress bar; the notice moves up
  // with it.
  const std::string status = status_line(app);
  const Vec2 status_size = p.wrapped_size(status, kStatusStyle, kWrapWidth);
  // The rise is the wrapped height beyond one line of 15 points; a single line gives zero.
  const float status_rise = std::max(status_size.y - kStatusStyle.size, 0.0f);
  if (app.notice) {
    const Vec2 size = p.wrapped_size(*app.notice, kNoticeStyle, kWrapWidth);
    // The notice's top sits at most 90 points above y 528 and moves up with the status line's
    // rise.
    p.wrapped_text({kContentLeft, 528 - status_rise - std::min(size.y, 90.0f)}, *app.notice, kNoticeStyle,
                   kWrapWidth);
  }
  if (status_rise > 0) {
    p.wrapped_text({kContentLeft, 540 - status_rise}, status, kStatusStyle, kWrapWidth);
  } else {
    // A status that fits on one line is drawn unwrapped at y 540.
    p.text({kContentLeft, 540}, Anchor::kLeftTop, status, kStatusStyle);
  }

  p.fill_rect({{kContentLeft, 568}, {kContentRight, 574}}, colors::kAmberTrack);
  if (const std::optional<float> f = progress_fraction(app)) {
    // The fill runs from the left edge; example: 0.5 fills 164 points, ending at x 1086, the
    // centre of the content column.
    p.fill_rect({{kContentLeft, 568}, {kContentLeft + kWrapWidth * *f, 574}}, colors::kAmber);
  }

  const Rect button{{kContentLeft, 594}, {kContentRight, 662}};
  const bool enabled = button_enabled(app);
  // A disabled button is tested for hover only, so it never reports a click; interact runs before
  // the fill so the hover colour is this frame's.
  const Interaction pressed = p.interact(button, "primary", 0, enabled ? Sense::kClick : Sense::kHover);
  if (enabled) {
    p.fill_rect(button, pressed.hovered ? colors::kLightAmber : colors::kAmber);
  } else {
    p.fill_rect(button, colors::kAmberDisabled);
  }
  p.text({1086, 628}, Anchor::kCenter, button_label(app), kButtonStyle);
  // The click is handled after the label is painted, so the state change shows from the next
  // frame, which click_primary asks for at once.
  if (enabled && pressed.clicked) click_primary(app, frame);

  // The text's returned box places the underline 1 point below it and the clickable area 4 points
  // beyond it on every side.
  const Rect link = p.text({1086, 682}, Anchor::kCenterTop, app.settings_open ? "Back" : "Settings", kLinkStyle);
  p.line({link.min.x, link.max.y + 1}, {link.max.x, link.max.y + 1}, colors::kAmber);
  const Rect link_area{{link.min.x - 4, link.min.y - 4}, {link.max.x + 4, link.max.y + 4}};
  if (p.interact(link_area, "settings", 0, Sense::kClick).clicked) click_settings_link(app, frame);
}

}  // namespace qlm
