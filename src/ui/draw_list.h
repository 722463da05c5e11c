// The panels' drawing as data: a list of filled rectangles, outlines, lines, polygons and
// texts in the order they are to be drawn, in the units of the camera they will be drawn
// under (logical pixels for the info panel, design units for the settings panel).
//
// The panel code only appends to a list, measuring text through a `TextMeasure` it is
// handed, so what a panel shows can be checked without a window; the window side
// (draw_list_render.h) turns a list into draw calls, shapes batched between texts.
#pragma once

#include <glm/vec2.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "particle_data/particle_definition.h"

namespace sorvane {

enum class DrawOp : uint8_t {
  Rect,     // filled, a .. b
  Outline,  // a .. b, `thickness` inside the edge
  Line,     // a to b, `thickness` wide
  Polygon,  // regular, centre a, `radius`, `sides`, rotation 0
  Text,     // `text` with its baseline starting at a, font size `size`
};

struct DrawCommand {
  DrawOp op = DrawOp::Rect;
  Color color{0.0f, 0.0f, 0.0f, 0.0f};
  glm::vec2 a{0.0f, 0.0f};
  glm::vec2 b{0.0f, 0.0f};
  float thickness = 0.0f;
  float radius = 0.0f;
  int sides = 0;
  unsigned size = 0;
  std::string text;
};

struct DrawList {
  std::vector<DrawCommand> commands;
};

// A text's pen advance and height at a font size, in the units it is drawn in.
struct TextExtent {
  float width = 0.0f;
  float height = 0.0f;
};
using TextMeasure = std::function<TextExtent(std::string_view text, unsigned size)>;

// Rectangles are given as position and size, as the panels specify them.
void add_rect(DrawList& list, glm::vec2 position, glm::vec2 size, const Color& color);
void add_outline(DrawList& list, glm::vec2 position, glm::vec2 size, float thickness,
                 const Color& color);
void add_line(DrawList& list, glm::vec2 from, glm::vec2 to, float thickness, const Color& color);
void add_polygon(DrawList& list, glm::vec2 center, int sides, float radius, const Color& color);
void add_text(DrawList& list, std::string_view text, glm::vec2 baseline_start, unsigned size,
              const Color& color);

}  // namespace sorvane
