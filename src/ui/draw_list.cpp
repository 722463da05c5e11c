// Appending to a draw list: one command per call, nothing computed.
#include "ui/draw_list.h"

namespace sorvane {

void add_rect(DrawList& list, glm::vec2 position, glm::vec2 size, const Color& color) {
  DrawCommand c;
  c.op = DrawOp::Rect;
  c.color = color;
  c.a = position;
  // The far corner is stored, not the size: position (10, 20) with size (30, 5) gives b = (40,
  // 25).
  c.b = position + size;
  list.commands.push_back(std::move(c));
}

void add_outline(DrawList& list, glm::vec2 position, glm::vec2 size, float thickness,
                 const Color& color) {
  DrawCommand c;
  c.op = DrawOp::Outline;
  c.color = color;
  c.a = position;
  // As for a filled rectangle, b is the opposite corner; thickness does not enlarge it.
  c.b = position + size;
  c.thickness = thickness;
  list.commands.push_back(std::move(c));
}

void add_line(DrawList& list, glm::vec2 from, glm::vec2 to, float thickness, const Color& color) {
  DrawCommand c;
  c.op = DrawOp::Line;
  c.color = color;
  c.a = from;
  c.b = to;
  c.thickness = thickness;
  list.commands.push_back(std::move(c));
}

void add_polygon(DrawList& list, glm::vec2 center, int sides, float radius, const Color& color) {
  DrawCommand c;
  c.op = DrawOp::Polygon;
  c.color = color;
  c.a = center;
  // A polygon leaves b and thickness at their zero defaults; its extent comes from radius alone.
  c.radius = radius;
  c.sides = sides;
  list.commands.push_back(std::move(c));
}

void add_text(DrawList& list, std::string_view text, glm::vec2 baseline_start, unsigned size,
              const Color& color) {
  DrawCommand c;
  c.op = DrawOp::Text;
  c.color = color;
  c.a = baseline_start;
  c.size = size;
  // The characters are copied into the command, so the caller's view may end before the list is
  // drawn. The move below then hands that string over without a second copy.
  c.text.assign(text);
  list.commands.push_back(std::move(c));
}

}  // namespace sorvane
