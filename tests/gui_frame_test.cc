// What the window shows and does, frame by frame, without a window: update_frame paints into a
// recording painter whose pointer the tests place, and the tests read the painted texts,
// rectangles and lines, the commands the window sent and the window commands it gave.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zo_launcher/gui_app.h"
#include "zo_launcher/gui_layout.h"
#include "zo_launcher/records.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

namespace outcome {
using Offline = CheckOutcome::Offline;
using UpToDate = CheckOutcome::UpToDate;
using UpdateAvailable = CheckOutcome::UpdateAvailable;
using LauncherTooOld = CheckOutcome::LauncherTooOld;
using CheckFailed = CheckOutcome::CheckFailed;
}  // namespace outcome
using test::TempDir;
using test::write_file;

std::size_t code_points(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each code point counts
  // once. The three-byte "…" or "—" counts as 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A painter that records what is painted. Texts measure half their size per character and one
// size per line; the pointer and a click are set by the test for each frame.
class RecordingPainter final : public Painter {
 public:
  // One kind per Painter call recorded, plus Hand for `set_hand_cursor`.
  enum class Kind { Fill, Stroke, Line, Mesh, Image, Text, Wrapped, Interact, Hand };
  // A single record type for all kinds. Only the fields a kind sets carry meaning; the rest keep
  // their defaults.
  struct Op {
    Kind kind;
    Rect rect{};
    Color color{};
    std::string text;
    TextStyle style{};
    Anchor anchor = Anchor::kLeftTop;
    float wrap = 0;
    std::string id;
    int salt = 0;
    Sense sense = Sense::kClick;
    Texture texture{};
    Rect uv{};
    std::vector<MeshVertex> vertices;
    std::vector<std::uint16_t> indices;
  };

  // The default pointer lies outside the 1280×720 window, so nothing is hovered unless a test
  // places it.
  Vec2 pointer{-100, -100};
  bool click = false;
  std::vector<Op> ops;

  void fill_rect(const Rect& rect, Color color) override { ops.push_back({.kind = Kind::Fill, .rect = rect, .color = color}); }
  void stroke_rect(const Rect& rect, Color color) override {
    ops.push_back({.kind = Kind::Stroke, .rect = rect, .color = color});
  }
  void line(Vec2 from, Vec2 to, Color color) override {
    // The two endpoints go into the rectangle's min and max, so tests read lines through `rect`.
    ops.push_back({.kind = Kind::Line, .rect = {from, to}, .color = color});
  }
  void mesh(std::span<const MeshVertex> vertices, std::span<const std::uint16_t> indices) override {
    ops.push_back({.kind = Kind::Mesh,
                   .vertices = {vertices.begin(), vertices.end()},
                   .indices = {indices.begin(), indices.end()}});
  }
  void image(const Texture& texture, const Rect& rect, const Rect& uv) override {
    ops.push_back({.kind = Kind::Image, .rect = rect, .texture = texture, .uv = uv});
  }
  Rect text(Vec2 pos, Anchor anchor, std::string_view text, const TextStyle& style) override {
    // Width is half the size per code point; height is one size. "Play" at 28 points is 56 × 28.
    // With kCenter at (1086, 628) its box runs from 1058 to 1114 and from 614 to 642.
    const Vec2 size{0.5f * style.size * static_cast<float>(code_points(text)), style.size};
    Vec2 at = pos;
    if (anchor == Anchor::kCenterTop || anchor == Anchor::kCenter) at.x -= size.x / 2;
    if (anchor == Anchor::kLeftCenter || anchor == Anchor::kCenter) at.y -= size.y / 2;
    const Rect box{at, {at.x + size.x, at.y + size.y}};
    ops.push_back({.kind = Kind::Text, .rect = box, .color = style.color, .text = std::string(text), .style = style,
                   .anchor = anchor});
    return box;
  }
  Vec2 wrapped_size(std::string_view text, const TextStyle& style, float wrap_width) override {
    // Empty text measures zero. Otherwise lines = ceil(width / wrap width) and the width is capped
    // at the wrap width. 100 characters at 16 points are 800 wide; 800 / 328 rounds up to 3 lines,
    // 48 high.
    if (text.empty()) return {};
    const float width = 0.5f * style.size * static_cast<float>(code_points(text));
    const float lines = std::ceil(width / wrap_width);
    return {std::min(width, wrap_width), lines * style.size};
  }
  void wrapped_text(Vec2 pos, std::string_view text, const TextStyle& style, float wrap_width) override {
    const Vec2 size = wrapped_size(text, style, wrap_width);
    // The recorded rectangle starts at `pos` and takes its size from `wrapped_size`, so tests can
    // check where a wrapped block ends.
    ops.push_back({.kind = Kind::Wrapped, .rect = {pos, {pos.x + size.x, pos.y + size.y}}, .color = style.color,
                   .text = std::string(text), .style = style, .wrap = wrap_width});
  }
  Interaction interact(const Rect& rect, std::string_view id, int salt, Sense sense) override {
    ops.push_back({.kind = Kind::Interact, .rect = rect, .id = std::string(id), .salt = salt, .sense = sense});
    // Hover needs only the pointer inside the rectangle. A click is reported only with `click` set
    // and a kClick sense, so a hover-only area never reports a click.
    const bool hovered = rect.contains(pointer);
    return {hovered, hovered && click && sense == Sense::kClick};
  }
  void set_hand_cursor() override { ops.push_back({.kind = Kind::Hand}); }

  [[nodiscard]] std::vector<const Op*> all(Kind kind) const {
    // The pointers point into `ops` and hold only until the painter is replaced, which each
    // fixture frame does.
    std::vector<const Op*> found;
    for (const Op& op : ops) {
      if (op.kind == kind) found.push_back(&op);
    }
    return found;
  }
  // The single-line text painted with its anchor point at `pos`, or nothing.
  [[nodiscard]] const Op* text_at(Vec2 pos) const {
    // Rebuilds each text's anchor point from its box by undoing the shift `text` applied, then
    // compares within 0.01. Only single-line texts are searched, and the first match wins.
    for (const Op& op : ops) {
      if (op.kind != Kind::Text) continue;
      Vec2 anchor = op.rect.min;
      if (op.anchor == Anchor::kCenterTop || op.anchor == Anchor::kCenter) anchor.x = (op.rect.min.x + op.rect.max.x) / 2;
      if (op.anchor == Anchor::kLeftCenter || op.anchor == Anchor::kCenter) anchor.y = (op.rect.min.y + op.rect.max.y) / 2;
      if (std::fabs(anchor.x - pos.x) < 0.01f && std::fabs(anchor.y - pos.y) < 0.01f) return &op;
    }
    return nullptr;
  }
  // The first fill of exactly this rectangle.
  [[nodiscard]] const Op* fill_of(const Rect& rect) const {
    for (const Op& op : ops) {
      // Exact rectangle equality, so a fill with other corners is not found.
      if (op.kind == Kind::Fill && op.rect == rect) return &op;
    }
    return nullptr;
  }
  [[nodiscard]] bool has_text(std::string_view text) const {
    // Matches single-line and wrapped texts alike.
    return std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
      return (op.kind == Kind::Text || op.kind == Kind::Wrapped) && op.text == text;
    });
  }
};
using Kind = RecordingPainter::Kind;

// The primary button's box. Its centre, ((922 + 1250) / 2, (594 + 662) / 2) = (1086, 628), is
// where `label()` looks.
constexpr Rect kButton{{922, 594}, {1250, 662}};
constexpr TextStyle kStatusStyle{FontFamily::kProportional, 15, colors::kParchment};
// The progress track: 328 wide and 6 high, the panel's content width.
constexpr Rect kTrack{{922, 568}, {1250, 574}};
constexpr Vec2 kInButton{1000, 620};
constexpr Vec2 kOnLink{1086, 689};

Manifest game_list(std::string version) {
  // A one-platform game list that tests compare against the copy sent with InstallUpdate.
  Manifest m;
  m.schema = 1;
  m.kind = "game";
  m.channel = "stable";
  m.version = std::move(version);
  m.published_unix = 1'700'000'000;
  m.platforms["linux-x86_64"] = Asset{"https://127.0.0.1/game.zip", 10, std::string(64, 'a'), std::nullopt, std::nullopt};
  return m;
}

// A window's app object with the worker's ends of both channels kept by the test.
class WindowFixture : public ::testing::Test {
 protected:
  WindowFixture() {
    // The window gets the command sender and event receiver; the test keeps the other two ends to
    // read commands and inject events.
    auto [command_tx, command_rx] = make_channel<WorkerCommand>();
    auto [event_tx, event_rx] = make_channel<WorkerEvent>();
    app.commands = std::move(command_tx);
    app.events = std::move(event_rx);
    worker_commands = std::move(command_rx);
    worker_events = std::move(event_tx);
    app.data_dir = tmp.path();
    // Distinct texture ids, 1 and 2, let the layout test tell the key art from the logo.
    app.keyart_texture = {1, 1218, 941};
    app.logo_texture = {2, 480, 418};
  }

  // Runs one frame with the pointer at `pointer` (and a click there when `click`).
  Frame& frame(Vec2 pointer = {-100, -100}, bool click = false) {
    // A fresh painter per frame, so `ops` holds only this frame's painting.
    painter = RecordingPainter{};
    painter.pointer = pointer;
    painter.click = click;
    // The Frame is built on the painter. The open callbacks only record paths and links, so
    // nothing is really opened.
    last.emplace(painter);
    last->open_path = [this](const fs::path& p) { opened_paths.push_back(p); };
    last->open_link = [this](const std::string& l) { opened_links.push_back(l); };
    update_frame(app, *last);
    return *last;
  }
  Frame& click(Vec2 at) { return frame(at, true); }

  void send(WorkerEvent event) { ASSERT_TRUE(worker_events.send(std::move(event))); }

  std::vector<WorkerCommand> sent() {
    std::vector<WorkerCommand> commands;
    while (auto c = worker_commands.try_receive()) commands.push_back(std::move(*c));
    return commands;
  }

  // The status line: one line at (922, 540), or a longer one wrapped whose last line is there.
  [[nodiscard]] std::string status() const {
    // A status that fits is one line anchored at (922, 540). A wrapped one is matched by its style
    // and left edge and by a bottom of 540 + 15, so its last line sits where the single line
    // would.
    if (const auto* op = painter.text_at({922, 540})) return op->text;
    for (const auto* op : painter.all(Kind::Wrapped)) {
      if (op->style == kStatusStyle && op->rect.min.x == 922 && op->rect.max.y == 540 + 15) return op->text;
    }
    return "<none>";
  }
  [[nodiscard]] std::string label() const {
    const auto* op = painter.text_at({1086, 628});
    return op != nullptr ? op->text : "<none>";
  }
  [[nodiscard]] std::optional<Color> button_fill() const {
    // The first fill with exactly the button's rectangle, or nothing.
    const auto* op = painter.fill_of(kButton);
    return op != nullptr ? std::optional<Color>(op->color) : std::nullopt;
  }
  // The width of the progress fill, or nothing when there is none.
  [[nodiscard]] std::optional<float> fill_width() const {
    for (const auto& op : painter.ops) {
      // The amber fill starts at the track's left end with the track's bottom; its width is
      // measured from x 922.
      if (op.kind == Kind::Fill && op.rect.min == kTrack.min && op.rect.max.y == 574 && op.color == colors::kAmber) {
        return op.rect.max.x - 922;
      }
    }
    return std::nullopt;
  }

  TempDir tmp;
  LauncherApp app;
  Receiver<WorkerCommand> worker_commands;
  Sender<WorkerEvent> worker_events;
  RecordingPainter painter;
  std::optional<Frame> last;
  std::vector<fs::path> opened_paths;
  std::vector<std::string> opened_links;
};

// ---- status line, button and progress bar --------------------------------------------------

struct ScreenCase {
  // `stage` holds kNoStage or a stage number; `fill` is left empty when no amber fill may be
  // painted.
  std::string name;
  WindowState state;
  std::uint8_t stage;
  std::optional<DownloadProgress> progress;
  std::optional<CheckOutcome> outcome;
  std::string status;
  std::string label;
  bool enabled;
  std::optional<float> fill;  // width of the progress fill in points
};

std::vector<ScreenCase> screen_cases() {
  // 5'242'880 and 104'857'600 bytes are 5 and 100 MiB at 1.5 MiB/s. In "half a megabyte rounds to
  // even", 1.5 and 2.5 MiB both show as 2, and 104'858 bytes/s shows as 0.1.
  const DownloadProgress five_of_hundred{5'242'880, 104'857'600, 1'572'864.0};
  // Fills are fractions of 328. 5 of 100 gives 16.4; 1.5 of 2.5 gives 196.8; 200 of an expected
  // 100 is capped at the full 328 and shows 0 MB. Nothing downloaded and an unknown total both
  // paint no fill. Up to date paints a full fill.
  return {
      {"checking", WindowState::Checking, kNoStage, five_of_hundred, CheckOutcome{outcome::UpToDate{"1.0.0"}},
       "Checking for updates…", "Play", false, std::nullopt},
      {"download", WindowState::Busy, 0, five_of_hundred, std::nullopt,
       "Downloading 5 MB of 100 MB · 1.5 MB/s", "Please wait", false, 328.0f * 0.05f},
      {"download of nothing yet", WindowState::Busy, 0, DownloadProgress{0, 104'857'600, 0.0}, std::nullopt,
       "Downloading 0 MB of 100 MB · 0.0 MB/s", "Please wait", false, std::nullopt},
      {"download of unknown size", WindowState::Busy, 0, DownloadProgress{10, 0, 1.0}, std::nullopt, "Working…",
       "Please wait", false, std::nullopt},
      {"download without a report", WindowState::Busy, 0, std::nullopt, std::nullopt, "Working…", "Please wait",
       false, std::nullopt},
      {"more than expected", WindowState::Busy, 0, DownloadProgress{200, 100, 1.0}, std::nullopt,
       "Downloading 0 MB of 0 MB · 0.0 MB/s", "Please wait", false, 328.0f},
      {"half a megabyte rounds to even", WindowState::Busy, 0, DownloadProgress{1'572'864, 2'621'440, 104'858.0},
       std::nullopt, "Downloading 2 MB of 2 MB · 0.1 MB/s", "Please wait", false, 328.0f * 0.6f},
      {"verifying keeps the last report", WindowState::Busy, 1, five_of_hundred, std::nullopt, "Checking the files…",
       "Please wait", false, 328.0f * 0.05f},
      {"installing", WindowState::Busy, 2, std::nullopt, std::nullopt, "Installing…", "Please wait", false,
       std::nullopt},
      {"unknown stage reads as installing", WindowState::Busy, 9, std::nullopt, std::nullopt, "Installing…",
       "Please wait", false, std::nullopt},
      {"busy without a stage", WindowState::Busy, kNoStage, std::nullopt, CheckOutcome{outcome::UpToDate{"1.0.0"}}, "Working…",
       "Please wait", false, std::nullopt},
      {"idle without an outcome", WindowState::Idle, kNoStage, std::nullopt, std::nullopt, "", "Retry", true,
       std::nullopt},
      {"offline with a version", WindowState::Idle, kNoStage, std::nullopt,
       CheckOutcome{outcome::Offline{"connection refused", "1.0.0"}}, "Version 1.0.0 — offline", "Play", true, std::nullopt},
      {"offline with nothing installed", WindowState::Idle, kNoStage, std::nullopt,
       CheckOutcome{outcome::Offline{"connection refused", std::nullopt}}, "The update server cannot be reached.", "Retry", true,
       std::nullopt},
      {"up to date", WindowState::Idle, kNoStage, std::nullopt, CheckOutcome{outcome::UpToDate{"1.0.0"}},
       "Version 1.0.0 — up to date", "Play", true, 328.0f},
      {"first install", WindowState::Idle, kNoStage, std::nullopt,
       CheckOutcome{outcome::UpdateAvailable{std::nullopt, game_list("1.1.0")}}, "Version 1.1.0 is ready to install", "Install",
       true, std::nullopt},
      {"update", WindowState::Idle, kNoStage, std::nullopt, CheckOutcome{outcome::UpdateAvailable{"1.0.0", game_list("1.1.0")}},
       "Version 1.0.0 — update to 1.1.0 available", "Update", true, std::nullopt},
      {"launcher too old", WindowState::Idle, kNoStage, std::nullopt, CheckOutcome{outcome::LauncherTooOld{"0.2.0"}},
       "This launcher is too old (needs 0.2.0). Download the new one from play-quellmoor.example.", "Retry", true,
       std::nullopt},
      {"check failed", WindowState::Idle, kNoStage, std::nullopt,
       CheckOutcome{outcome::CheckFailed{"There's no download for this computer yet."}},
       "There's no download for this computer yet.", "Retry", true, std::nullopt},
  };
}

TEST_F(WindowFixture, StatusLineButtonAndProgressFollowTheState) {
  for (const ScreenCase& c : screen_cases()) {
    SCOPED_TRACE(c.name);
    app.window_state = c.state;
    app.stage = c.stage;
    app.progress = c.progress;
    app.outcome = c.outcome;
    // The first frame hovers the button; the second, with the pointer away, shows the plain fill.
    frame(kInButton);  // hovered
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(label(), c.label);
    EXPECT_EQ(button_enabled(app), c.enabled);
    // Enabled: light amber under the pointer; disabled: the same translucent amber always.
    EXPECT_EQ(button_fill(), c.enabled ? colors::kLightAmber : colors::kAmberDisabled);
    frame();
    EXPECT_EQ(button_fill(), c.enabled ? colors::kAmber : colors::kAmberDisabled);
    const std::optional<float> width = fill_width();
    ASSERT_EQ(width.has_value(), c.fill.has_value());
    if (c.fill) {
      EXPECT_NEAR(*width, *c.fill, 0.01f);
    }
    // The track itself is painted in every case, with or without a fill.
    EXPECT_TRUE(painter.fill_of(kTrack) != nullptr);
    EXPECT_EQ(painter.fill_of(kTrack)->color, colors::kAmberTrack);
  }
}

TEST_F(WindowFixture, PrimaryButtonSendsTheOutcomesCommand) {
  struct Case {
    CheckOutcome outcome;
    // The expected tags follow the cases: 0 where the button retries the check, 1 for
    // InstallUpdate, 2 for Play.
    std::size_t command;  // the WorkerCommand's tag
    WindowState state_after;
    std::string status_after;
  };
  const Case cases[] = {
      {CheckOutcome{outcome::Offline{"e", std::nullopt}}, 0, WindowState::Checking, "Checking for updates…"},
      {CheckOutcome{outcome::Offline{"e", "1.0.0"}}, 2, WindowState::Busy, "Working…"},
      {CheckOutcome{outcome::UpToDate{"1.0.0"}}, 2, WindowState::Busy, "Working…"},
      {CheckOutcome{outcome::UpdateAvailable{std::nullopt, game_list("1.1.0")}}, 1, WindowState::Busy, "Working…"},
      {CheckOutcome{outcome::UpdateAvailable{"1.0.0", game_list("1.1.0")}}, 1, WindowState::Busy, "Working…"},
      {CheckOutcome{outcome::LauncherTooOld{"0.2.0"}}, 0, WindowState::Checking, "Checking for updates…"},
      {CheckOutcome{outcome::CheckFailed{"x"}}, 0, WindowState::Checking, "Checking for updates…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    app.window_state = WindowState::Idle;
    app.outcome = c.outcome;
    app.notice = "An old notice.";
    // A click asks for an immediate repaint, changes the state and clears the old notice in the
    // same frame.
    EXPECT_TRUE(click(kInButton).repaint_now);
    EXPECT_EQ(app.window_state, c.state_after);
    EXPECT_FALSE(app.notice.has_value());
    std::vector<WorkerCommand> commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].index(), c.command);
    if (auto* play = std::get_if<command::Play>(&commands[0])) {
      EXPECT_FALSE(play->previous);
    }
    if (auto* install = std::get_if<command::InstallUpdate>(&commands[0])) {
      EXPECT_EQ(install->manifest, game_list("1.1.0"));  // a copy of the offered list
    }
    // The next frame shows the new state; a retry's button label reads "Play" while checking.
    frame();
    EXPECT_EQ(status(), c.status_after);
    EXPECT_EQ(label(), c.state_after == WindowState::Checking ? "Play" : "Please wait");
  }
}

TEST_F(WindowFixture, DisabledButtonIgnoresClicksAndShowsNoHover) {
  app.window_state = WindowState::Checking;
  click(kInButton);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app.window_state, WindowState::Checking);
  app.window_state = WindowState::Busy;
  click(kInButton);
  EXPECT_TRUE(sent().empty());
  // A disabled button registers a hover-only area, which the recording painter never reports as
  // clicked.
  const auto interactions = painter.all(Kind::Interact);
  EXPECT_TRUE(std::any_of(interactions.begin(), interactions.end(), [](const auto* op) {
    return op->id == "primary" && op->sense == Sense::kHover;
  }));
}

TEST_F(WindowFixture, ClickAfterTheWorkerEndedKeepsTheStateChange) {
  { auto gone = std::move(worker_commands); }
  // The command receiver is gone, so the send fails, yet the click still moves the window to
  // Checking.
  app.window_state = WindowState::Idle;
  click(kInButton);  // Retry
  EXPECT_EQ(app.window_state, WindowState::Checking);
}

// ---- settings screen -----------------------------------------------------------------------

TEST_F(WindowFixture, SettingsLinkFlipsTheScreens) {
  // The panel heading at (922, 44) reads "News" on the main screen and "Settings" on the other.
  frame();
  EXPECT_TRUE(painter.text_at({922, 44}) != nullptr);
  EXPECT_EQ(painter.text_at({922, 44})->text, "News");
  const auto* link = painter.text_at({1086, 682});
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text, "Settings");
  EXPECT_EQ(link->style, (TextStyle{FontFamily::kSemi, 14, colors::kAmber}));
  // The underline one point below the text, and a click area four points larger all round.
  const auto lines = painter.all(Kind::Line);
  // The underline runs along the text's full width, one point below its box.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto* op) {
    return op->rect.min == Vec2{link->rect.min.x, link->rect.max.y + 1} &&
           op->rect.max == Vec2{link->rect.max.x, link->rect.max.y + 1} && op->color == colors::kAmber;
  }));
  const auto interactions = painter.all(Kind::Interact);
  const auto area = std::find_if(interactions.begin(), interactions.end(), [](const auto* op) { return op->id == "settings"; });
  ASSERT_NE(area, interactions.end());
  EXPECT_EQ((*area)->rect, (Rect{{link->rect.min.x - 4, link->rect.min.y - 4}, {link->rect.max.x + 4, link->rect.max.y + 4}}));

  // The link's click flips `settings_open` and asks for a repaint; clicking again flips it back
  // without sending a command.
  EXPECT_TRUE(click(kOnLink).repaint_now);
  EXPECT_TRUE(app.settings_open);
  frame();
  EXPECT_EQ(painter.text_at({922, 44})->text, "Settings");
  EXPECT_EQ(painter.text_at({1086, 682})->text, "Back");
  click(kOnLink);
  EXPECT_FALSE(app.settings_open);
  EXPECT_TRUE(sent().empty());
}

TEST_F(WindowFixture, SettingsRowsAndWhatTheyDo) {
  app.settings_open = true;
  app.window_state = WindowState::Idle;
  app.outcome = CheckOutcome{outcome::UpToDate{"1.0.0"}};
  app.notice = "Kept.";
  // The pointer at (1000, 110) lies in row 0, which spans 104 to 140.
  frame({1000, 110});
  for (int i = 0; i < 5; ++i) {
    const Rect row = settings_row_rect(i);
    // Rows are 36 high with a 46-point pitch, so row i starts at 104 + 46 i. Labels are
    // left-centre anchored at x 934, halfway down the row.
    EXPECT_EQ(row, (Rect{{922, 104.0f + 46.0f * i}, {1250, 140.0f + 46.0f * i}}));
    const auto* label = painter.text_at({934, row.min.y + 18});
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text, kSettingsRows[i]);
    EXPECT_EQ(label->anchor, Anchor::kLeftCenter);
  }
  // Outlines: amber under the pointer (row 0), bronze otherwise; no fill.
  const auto strokes = painter.all(Kind::Stroke);
  ASSERT_EQ(strokes.size(), 5u);
  EXPECT_EQ(strokes[0]->color, colors::kAmber);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(strokes[i]->color, colors::kBronze);

  // The centre of row i: 104 + 18 + 46 i.
  auto row_centre = [](int i) { return Vec2{1000, 122.0f + 46.0f * static_cast<float>(i)}; };
  click(row_centre(0));
  click(row_centre(1));
  // Rows 0 and 1 open the game folder and the client log under the data folder; neither sends a
  // command or changes the state.
  EXPECT_EQ(opened_paths, (std::vector<fs::path>{tmp.path() / "game", tmp.path() / "zo_client.log"}));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app.window_state, WindowState::Idle);

  click(row_centre(4));
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::ResetUpdateCheck>(commands[0]));
  EXPECT_EQ(app.window_state, WindowState::Idle);  // the state is not changed

  // VerifyFiles makes the window Busy, unlike ResetUpdateCheck above it.
  click(row_centre(2));
  commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::VerifyFiles>(commands[0]));
  EXPECT_EQ(app.window_state, WindowState::Busy);

  // Rows work in any state, also while a download runs.
  app.stage = 0;
  click(row_centre(3));
  commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<command::Play>(commands[0]));
  EXPECT_TRUE(std::get<command::Play>(commands[0]).previous);
  EXPECT_EQ(app.notice, "Kept.");  // rows never touch the notice
}

TEST(Footer, VersionAndTheDateOfTheUpdateList) {
  // With no publication time, only the launcher version is shown. A time adds its UTC date.
  EXPECT_EQ(footer_text(NewsCache{}), "Launcher 0.1.0");
  EXPECT_EQ(footer_text(NewsCache{1'700'000'000, {}}), "Launcher 0.1.0 · update list from 2023-11-14");
  struct Case {
    std::uint64_t seconds;
    std::string date;
  };
  // Edges: the last second of day one (86'399), the leap day of 2000, 2100 as a non-leap year (28
  // February then 1 March), and the last second of year 9999 followed by the first of 10000.
  const Case cases[] = {
      {1, "1970-01-01"},          {86'399, "1970-01-01"},          {86'400, "1970-01-02"},
      {951'782'400, "2000-02-29"}, {4'107'456'000, "2100-02-28"},   {4'107'542'400, "2100-03-01"},
      {253'402'300'799, "9999-12-31"}, {253'402'300'800, "10000-01-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_date(c.seconds), c.date) << c.seconds;
  // Even the largest time gives some text.
  EXPECT_FALSE(utc_date(UINT64_MAX).empty());
}

TEST_F(WindowFixture, FooterOnTheSettingsScreenOnly) {
  // On the main screen the footer is absent even with a publication time set.
  app.news_cache.published_unix = 1'700'000'000;
  frame();
  EXPECT_FALSE(painter.has_text("Launcher 0.1.0 · update list from 2023-11-14"));
  app.settings_open = true;
  frame();
  const auto* footer = painter.text_at({922, 340});
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->text, "Launcher 0.1.0 · update list from 2023-11-14");
  EXPECT_EQ(footer->style, (TextStyle{FontFamily::kProportional, 12, colors::kMuted}));
}

// ---- events ----------------------------------------------------------------------------------

TEST_F(WindowFixture, EventsOfAFrameAreAppliedInOrderBeforePainting) {
  // Ten events wait before a single frame. All are applied in order before painting, so the status
  // shows the last stage, Verifying, and the sixth report: 6 of 10 MiB, a fill of 0.6 × 328.
  send(event::StageChanged{InstallStage::Downloading});
  for (std::uint64_t i = 1; i <= 6; ++i) send(event::Progress{{i * 1'048'576, 10 * 1'048'576, 1'048'576.0}});
  send(event::StageChanged{InstallStage::Installing});
  send(event::StageChanged{InstallStage::Verifying});
  send(event::Notice{"Half way."});
  frame();
  EXPECT_EQ(app.window_state, WindowState::Busy);
  EXPECT_EQ(status(), "Checking the files…");  // the last stage, painted after all ten
  EXPECT_EQ(app.progress->downloaded, 6u * 1'048'576);
  EXPECT_NEAR(*fill_width(), 328.0f * 0.6f, 0.01f);
  EXPECT_TRUE(painter.has_text("Half way."));

  // InstallFinished after a report drops the progress, the stage and the notice. The window stays
  // Busy until a CheckFinished arrives.
  send(event::Progress{{1, 2, 3.0}});
  send(event::InstallFinished{false, "1.1.0"});
  frame();
  EXPECT_FALSE(app.progress.has_value());
  EXPECT_EQ(app.stage, kNoStage);
  EXPECT_FALSE(app.notice.has_value());
  EXPECT_EQ(status(), "Working…");  // still busy until the check that follows
  EXPECT_EQ(label(), "Please wait");
  EXPECT_FALSE(fill_width().has_value());
}

TEST_F(WindowFixture, FailedInstallNoticeNamesTheVersionStillPlayable) {
  app.window_state = WindowState::Busy;
  // A failed install with a version still installed names that version; without one, the notice
  // asks to try later.
  send(event::InstallFinished{true, "1.0.0"});
  frame();
  EXPECT_EQ(app.notice, "The update could not be installed. You can still play version 1.0.0.");
  EXPECT_EQ(status(), "Working…");
  EXPECT_EQ(button_fill(), colors::kAmberDisabled);
  send(event::InstallFinished{true, std::nullopt});
  frame();
  EXPECT_EQ(app.notice, "The game could not be installed. Please try again later.");
  // CheckFinished makes the window Idle with the outcome's button but keeps the notice.
  send(event::CheckFinished{CheckOutcome{outcome::UpToDate{"1.0.0"}}});
  frame();
  EXPECT_EQ(app.window_state, WindowState::Idle);
  EXPECT_EQ(label(), "Play");
  EXPECT_EQ(app.notice, "The game could not be installed. Please try again later.");  // only the button clears it
}

TEST_F(WindowFixture, CheckFinishedRereadsTheNewsCache) {
  // The news cache is read only when a check finishes. A file written in between changes nothing,
  // and a damaged file read after a check empties the news again.
  frame();
  EXPECT_TRUE(painter.has_text("No news yet."));
  NewsCache cache{1'700'000'000, {CachedNews{"2023-11-14", "The moor road is open again.", std::nullopt}}};
  write_file(tmp.path() / "news-cache.json", write_pretty_json(cache));
  frame();
  EXPECT_TRUE(painter.has_text("No news yet."));  // read again only after a finished check
  send(event::CheckFinished{CheckOutcome{outcome::Offline{"refused", std::nullopt}}});
  frame();
  EXPECT_EQ(app.news_cache, cache);
  EXPECT_TRUE(painter.has_text("The moor road is open again."));
  write_file(tmp.path() / "news-cache.json", "{ damaged");
  send(event::CheckFinished{CheckOutcome{outcome::Offline{"refused", std::nullopt}}});
  frame();
  EXPECT_TRUE(painter.has_text("No news yet."));
}

TEST_F(WindowFixture, SecondGameStartClosesTheWindow) {
  app.window_state = WindowState::Busy;
  // The first GameStart only shows "Starting the game…" and sets `game_starting`. A second one
  // asks the window to close.
  send(event::GameStart{});
  Frame& first = frame();
  EXPECT_TRUE(first.window_commands.empty());
  EXPECT_EQ(app.notice, "Starting the game…");
  EXPECT_TRUE(app.game_starting);
  EXPECT_TRUE(painter.has_text("Starting the game…"));
  send(event::GameStart{});
  EXPECT_EQ(frame().window_commands, std::vector<WindowCommand>{WindowCommand::Close});
}

TEST_F(WindowFixture, TwoGameStartsInOneFrameCloseItAfterPainting) {
  app.window_state = WindowState::Busy;
  // Both starts in one frame still paint it, then close.
  send(event::GameStart{});
  send(event::GameStart{});
  Frame& f = frame();
  EXPECT_EQ(f.window_commands, std::vector<WindowCommand>{WindowCommand::Close});
  EXPECT_TRUE(painter.has_text("Starting the game…"));  // the frame is still painted
}

TEST_F(WindowFixture, FailedStartAndEarlyExitMakeTheWindowIdleAgain) {
  app.outcome = CheckOutcome{outcome::UpToDate{"1.1.0"}};
  app.window_state = WindowState::Busy;
  // A GameStart carrying a message is a failed start: the window goes Idle with that message as
  // notice.
  send(event::GameStart{"The game could not be started."});
  frame();
  EXPECT_EQ(app.window_state, WindowState::Idle);
  EXPECT_EQ(app.notice, "The game could not be started.");
  EXPECT_FALSE(app.game_starting);

  app.window_state = WindowState::Busy;
  send(event::GameStart{});
  // An early close right after a start opens Settings, goes Idle, appends a pointer to the
  // previous version and keeps the stored outcome's button.
  send(event::GameClosedEarly{"The game closed right after starting."});
  Frame& f = frame();
  EXPECT_TRUE(f.window_commands.empty());
  EXPECT_EQ(app.window_state, WindowState::Idle);
  EXPECT_TRUE(app.settings_open);
  EXPECT_FALSE(app.game_starting);
  EXPECT_EQ(app.notice, "The game closed right after starting. You can start the previous version in Settings.");
  EXPECT_EQ(painter.text_at({922, 44})->text, "Settings");
  EXPECT_EQ(label(), "Play");  // the button of the stored outcome
}

TEST_F(WindowFixture, LauncherUpdateShowsItsNoticeAndCloses) {
  // The launcher-update notice leaves the state at Checking until CloseWindow closes the window.
  send(event::LauncherUpdating{"Updating the launcher to 0.2.0…"});
  frame();
  EXPECT_EQ(app.notice, "Updating the launcher to 0.2.0…");
  EXPECT_EQ(app.window_state, WindowState::Checking);
  send(event::CloseWindow{});
  EXPECT_EQ(frame().window_commands, std::vector<WindowCommand>{WindowCommand::Close});
}

TEST_F(WindowFixture, FocusRequestRestoresAndFocusesOnce) {
  // The shared flag is reset when handled, so a request gives Restore then Focus once and later
  // frames give nothing.
  app.focus_requested->store(true);
  EXPECT_EQ(frame().window_commands, (std::vector<WindowCommand>{WindowCommand::Restore, WindowCommand::Focus}));
  EXPECT_FALSE(app.focus_requested->load());
  EXPECT_TRUE(frame().window_commands.empty());
}

TEST_F(WindowFixture, NextFrameIsAskedForByState) {
  // The initial state and Busy ask for a frame after 150 ms, Idle after 500 ms; none asks for an
  // immediate one.
  EXPECT_EQ(frame().repaint_after, std::chrono::milliseconds(150));
  app.window_state = WindowState::Busy;
  EXPECT_EQ(frame().repaint_after, std::chrono::milliseconds(150));
  app.window_state = WindowState::Idle;
  EXPECT_EQ(frame().repaint_after, std::chrono::milliseconds(500));
  EXPECT_FALSE(last->repaint_now);
}

TEST_F(WindowFixture, WorkerGoneLeavesTheWindowRunning) {
  { auto gone = std::move(worker_events); }
  // With the event sender gone, the frame still paints the initial checking status.
  frame();
  EXPECT_EQ(status(), "Checking for updates…");
}

// ---- layout ----------------------------------------------------------------------------------

TEST_F(WindowFixture, FixedLayoutOfTheLeftSideAndThePanel) {
  // Paint order: background, key art, logo shadow, logo, panel, divider.
  frame();
  const auto& ops = painter.ops;
  ASSERT_GE(ops.size(), 6u);
  EXPECT_EQ(ops[0].kind, Kind::Fill);
  EXPECT_EQ(ops[0].rect, (Rect{{0, 0}, {1280, 720}}));
  EXPECT_EQ(ops[0].color, colors::kNightBlue);

  // Key art: the middle of the wider picture, at full height.
  EXPECT_EQ(ops[1].kind, Kind::Image);
  // 1218 × 941 shown in 892 × 720 keeps full height and crops the sides. The visible width is 941
  // × 892 / 720 ≈ 1165.8 of 1218, about 0.957, so about 0.0214 is cut from each side.
  EXPECT_EQ(ops[1].texture.id, 1u);
  EXPECT_EQ(ops[1].rect, (Rect{{0, 0}, {892, 720}}));
  EXPECT_NEAR(ops[1].uv.min.x, 0.0214f, 0.0001f);
  EXPECT_NEAR(ops[1].uv.max.x, 0.9786f, 0.0001f);
  EXPECT_EQ(ops[1].uv.min.y, 0);
  EXPECT_EQ(ops[1].uv.max.y, 1);

  // The logo's shadow: 97 vertices, 144 triangles, 392 x about 341.4 points around the logo.
  EXPECT_EQ(ops[2].kind, Kind::Mesh);
  // One centre vertex plus an inner and outer vertex for each of 48 steps gives 97. Each step has
  // one centre triangle and two ring triangles, 144 in all.
  ASSERT_EQ(ops[2].vertices.size(), 97u);
  EXPECT_EQ(ops[2].indices.size(), 144u * 3);
  // The centre sits at the logo's middle: 44 + 200 / 2 = 144, and 40 + 174.17 / 2 ≈ 127.08.
  EXPECT_NEAR(ops[2].vertices[0].pos.y, 127.08f, 0.01f);
  EXPECT_EQ(ops[2].vertices[0].pos.x, 144);
  float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
  for (const MeshVertex& v : ops[2].vertices) {
    min_x = std::min(min_x, v.pos.x);
    max_x = std::max(max_x, v.pos.x);
    min_y = std::min(min_y, v.pos.y);
    max_y = std::max(max_y, v.pos.y);
  }
  // Outer radii are 196 across and 196 × 174.17 / 200 ≈ 170.7 down, so the shadow follows the
  // logo's proportions: 392 × 341.4.
  EXPECT_NEAR(max_x - min_x, 392, 0.01f);
  EXPECT_NEAR(max_y - min_y, 341.4f, 0.1f);
  // Inner vertices carry the shadow colour and outer ones full transparency, so the ring fades
  // outwards.
  EXPECT_EQ(ops[2].vertices[1].color, colors::kShadow);
  EXPECT_EQ(ops[2].vertices[2].color.a, 0);
  EXPECT_NEAR(ops[2].vertices[1].pos.x, 144 + 98, 0.001f);  // inner ellipse at angle 0
  EXPECT_NEAR(ops[2].vertices[2].pos.x, 144 + 196, 0.001f);  // outer ellipse at angle 0
  const std::vector<std::uint16_t> first_triangles(ops[2].indices.begin(), ops[2].indices.begin() + 9);
  // Centre, inner i, inner i+1; then the ring quad between inner and outer i and i+1 as two
  // triangles.
  EXPECT_EQ(first_triangles, (std::vector<std::uint16_t>{0, 1, 3, 1, 2, 4, 1, 4, 3}));
  const std::vector<std::uint16_t> last_triangle(ops[2].indices.end() - 3, ops[2].indices.end());
  EXPECT_EQ(last_triangle, (std::vector<std::uint16_t>{95, 2, 1}));  // wraps round to the start

  EXPECT_EQ(ops[3].kind, Kind::Image);
  EXPECT_EQ(ops[3].texture.id, 2u);
  // The logo is 200 wide at (44, 40), and its height is 200 × 418 / 480 ≈ 174.17.
  EXPECT_EQ(ops[3].rect.min, (Vec2{44, 40}));
  EXPECT_EQ(ops[3].rect.max.x, 244);
  EXPECT_NEAR(ops[3].rect.max.y, 214.17f, 0.01f);
  EXPECT_EQ(ops[3].uv, (Rect{{0, 0}, {1, 1}}));

  EXPECT_EQ(ops[4].rect, (Rect{{892, 0}, {1280, 720}}));
  EXPECT_EQ(ops[4].color, colors::kPanel);
  EXPECT_EQ(ops[5].kind, Kind::Line);
  // The divider is a vertical line half a point right of the panel's edge, over the full height.
  EXPECT_EQ(ops[5].rect, (Rect{{892.5f, 0}, {892.5f, 720}}));
  EXPECT_EQ(ops[5].color, colors::kBronze);

  const auto* heading = painter.text_at({922, 44});
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->style, (TextStyle{FontFamily::kHeading, 26, colors::kAmber}));
  const auto* status_op = painter.text_at({922, 540});
  EXPECT_EQ(status_op->style, (TextStyle{FontFamily::kProportional, 15, colors::kParchment}));
  const auto* label_op = painter.text_at({1086, 628});
  EXPECT_EQ(label_op->style, (TextStyle{FontFamily::kHeading, 28, colors::kNightBlue}));
  EXPECT_EQ(label_op->anchor, Anchor::kCenter);
}

TEST_F(WindowFixture, BackgroundIsPaintedOnlyWhereAKeyArtThatIsNotOpaqueLetsItShow) {
  // A key art with transparent pixels (the blank picture of one that cannot be decoded) shows
  // the background through it; an opaque one and the panel cover all of it.
  app.keyart_texture = {1, 4, 4, false};
  // The fourth texture field marks opacity. A non-opaque key art gets the night-blue background
  // painted first.
  frame();
  EXPECT_EQ(painter.ops[0].rect, (Rect{{0, 0}, {1280, 720}}));
  EXPECT_EQ(painter.ops[0].color, colors::kNightBlue);
  EXPECT_EQ(painter.ops[1].kind, Kind::Image);

  app.keyart_texture = {1, 1218, 941, true};
  frame();
  // With an opaque key art, no night-blue fill is painted at all; the picture and the panel cover
  // the window.
  EXPECT_EQ(painter.ops[0].kind, Kind::Image);
  EXPECT_EQ(painter.ops[0].rect, (Rect{{0, 0}, {892, 720}}));
  EXPECT_EQ(painter.fill_of({{892, 0}, {1280, 720}})->color, colors::kPanel);
  for (const auto* op : painter.all(Kind::Fill)) EXPECT_NE(op->color, colors::kNightBlue);
}

TEST(Layout, PicturesAreCroppedNeverStretched) {
  // A square picture keeps its full width and is cropped vertically to 720 / 892 of its height,
  // centred.
  const Rect square = keyart_uv({0, 500, 500});
  EXPECT_EQ(square.min.x, 0);
  EXPECT_EQ(square.max.x, 1);
  EXPECT_NEAR(square.min.y, (1 - 720.0f / 892.0f) / 2, 1e-6);
  EXPECT_NEAR(square.max.y, (1 + 720.0f / 892.0f) / 2, 1e-6);
  const Rect exact = keyart_uv({0, 892, 720});
  EXPECT_NEAR(exact.min.y, 0, 1e-6);
  EXPECT_NEAR(exact.max.y, 1, 1e-6);
  // The logo height is 200 × height / width, with width 0 taken as 1, so 50 gives 10'000.
  EXPECT_FLOAT_EQ(logo_height({0, 0, 50}), 200.0f * 50);  // width 0 counts as 1
  EXPECT_FLOAT_EQ(logo_height({0, 4, 4}), 200.0f);
}

TEST_F(WindowFixture, NewsShowsTheFirstThreeItemsWithLinksThatOpen) {
  app.news_cache.items = {
      {"2024-05-01", "First news.", "https://play-quellmoor.example/first"},
      {"2024-04-01", std::string(100, 'x'), std::nullopt},  // three lines in the recording painter
      {"2024-03-01", "Third news.", "https://play-quellmoor.example/third"},
      {"2024-02-01", "Fourth news.", std::nullopt},
  };
  // Only the first three items are shown. Each has its date at the top, its text 24 points lower,
  // a rule 16 below the text and the next item 16 after that.
  frame();
  EXPECT_EQ(painter.text_at({922, 100})->text, "2024-05-01");
  EXPECT_EQ(painter.text_at({922, 100})->style, (TextStyle{FontFamily::kProportional, 15, colors::kAmber}));
  const auto wrapped = painter.all(Kind::Wrapped);
  ASSERT_EQ(wrapped.size(), 3u);
  EXPECT_EQ(wrapped[0]->rect.min, (Vec2{922, 124}));
  EXPECT_EQ(wrapped[0]->wrap, 328);
  EXPECT_EQ(wrapped[0]->style, (TextStyle{FontFamily::kProportional, 16, colors::kParchment}));
  // Item 1: text height 16, rule at 124 + 16 + 16 = 156, next item at 172.
  EXPECT_EQ(painter.text_at({922, 172})->text, "2024-04-01");
  EXPECT_EQ(wrapped[1]->rect.min, (Vec2{922, 196}));
  // Item 2 is three lines (48): rule at 196 + 48 + 16 = 260, next at 276.
  EXPECT_EQ(painter.text_at({922, 276})->text, "2024-03-01");
  EXPECT_FALSE(painter.has_text("Fourth news."));
  std::vector<float> rules;
  for (const auto* op : painter.all(Kind::Line)) {
    if (op->color == colors::kAmberRule) rules.push_back(op->rect.min.y);
  }
  // The first rule lies 16 above the first date (100 - 16 = 84). The last follows the third text:
  // 300 + 16 + 16 = 332.
  EXPECT_EQ(rules, (std::vector<float>{84, 156, 260, 332}));

  // Only the linked items react; the pointer shows the hand over them.
  std::vector<int> linked;
  // The salt is the item's index, so only items 0 and 2, which have links, get an area.
  for (const auto* op : painter.all(Kind::Interact)) {
    if (op->id == "news") linked.push_back(op->salt);
  }
  EXPECT_EQ(linked, (std::vector<int>{0, 2}));
  EXPECT_TRUE(painter.all(Kind::Hand).empty());
  // The point (930, 130) lies on the first item's text, which has a link, so the hand shows.
  frame({930, 130});
  EXPECT_EQ(painter.all(Kind::Hand).size(), 1u);
  click({930, 300});
  EXPECT_EQ(opened_links, std::vector<std::string>{"https://play-quellmoor.example/third"});
  click({930, 200});  // the item without a link
  frame({930, 200});
  EXPECT_TRUE(painter.all(Kind::Hand).empty());
  EXPECT_EQ(opened_links.size(), 1u);
}

TEST_F(WindowFixture, StatusLineTooWideForThePanelGrowsUpwardsAndTheNoticeWithIt) {
  // The recording painter measures 7.5 points per character at 15 points: 89 characters are
  // 667.5 points, three lines of 15 within the 328 of the panel.
  app.window_state = WindowState::Idle;
  // The 89-character status measures 3 lines (667.5 / 328 rounds up), 45 high. It ends at 555 and
  // starts at 510, two lines above 540.
  app.outcome = CheckOutcome{outcome::LauncherTooOld{"0.5.0"}};
  app.notice = "Short notice.";
  frame();
  const std::string too_old = "This launcher is too old (needs 0.5.0). Download the new one from play-quellmoor.example.";
  ASSERT_EQ(code_points(too_old), 89u);
  EXPECT_EQ(painter.text_at({922, 540}), nullptr);  // not on one line
  const auto wrapped = painter.all(Kind::Wrapped);
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0]->text, "Short notice.");
  EXPECT_EQ(wrapped[0]->rect.max.y, 528 - 30);  // the notice ends the two extra lines higher
  EXPECT_EQ(wrapped[1]->text, too_old);
  EXPECT_EQ(wrapped[1]->style, kStatusStyle);
  EXPECT_EQ(wrapped[1]->wrap, 328);
  EXPECT_EQ(wrapped[1]->rect.min, (Vec2{922, 510}));
  EXPECT_EQ(wrapped[1]->rect.max.y, 555);  // the last line where the one line would be

  // A status line that fits stays one line at (922, 540), the notice ending at 528.
  app.outcome = CheckOutcome{outcome::UpToDate{"1.0.0"}};
  // The same notice with a one-line status ends at 528 again.
  frame();
  EXPECT_EQ(painter.text_at({922, 540})->text, "Version 1.0.0 — up to date");
  ASSERT_EQ(painter.all(Kind::Wrapped).size(), 1u);
  EXPECT_EQ(painter.all(Kind::Wrapped)[0]->rect.max.y, 528);
}

TEST_F(WindowFixture, NoticeEndsAboveTheStatusLineOrStartsAt438) {
  // At 13 points, 13 characters measure 84.5, one line, so the notice spans 515 to 528.
  app.notice = "Short notice.";
  frame();
  auto wrapped = painter.all(Kind::Wrapped);
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0]->rect.min, (Vec2{922, 528 - 13}));
  EXPECT_EQ(wrapped[0]->style, (TextStyle{FontFamily::kProportional, 13, colors::kMuted}));
  // 400 characters at 6.5 points are 2600, 8 lines or 104 points. Ending at 528 would start it at
  // 424, above 438, so it starts at 438 and runs to 542.
  app.notice = std::string(400, 'n');  // 8 lines of 13 = 104 points
  frame();
  wrapped = painter.all(Kind::Wrapped);
  EXPECT_EQ(wrapped[0]->rect.min, (Vec2{922, 438}));
  EXPECT_EQ(wrapped[0]->rect.max.y, 438 + 104);
  app.notice.reset();
  // Without a notice, no wrapped text is painted on the main screen here.
  frame();
  EXPECT_TRUE(painter.all(Kind::Wrapped).empty());
}

}  // namespace
}  // namespace qlm
