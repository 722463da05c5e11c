// Shapes are appended to the batch while the pass is open; a text ends the pass (the font
// draws through the window library's own state) and the next shape opens a new one.
#include "ui/draw_list_render.h"

#include <SFML/Graphics/RenderTarget.hpp>

#include "ui/mesh_pass.h"

namespace sorvane {

void render_draw_list(sf::RenderTarget& target, MeshBatch& batch, OverlayFont* font,
                      const DrawList& list) {
  GlMeshPass pass;
  bool open = false;
  for (const DrawCommand& c : list.commands) {
    if (c.op == DrawOp::Text) {
      if (open) end_mesh_pass(pass, batch);
      open = false;
      if (font) draw_text(target, *font, c.text, c.a, c.size, c.color);
      continue;
    }
    if (!open) begin_mesh_pass(pass, target, nullptr, batch);
    open = true;
    switch (c.op) {
      case DrawOp::Rect:
        append_rect(batch, c.a, c.b, c.color);
        break;
      case DrawOp::Outline:
        append_rect_outline(batch, c.a, c.b, c.thickness, c.color);
        break;
      case DrawOp::Line:
        append_line(batch, c.a, c.b, c.thickness, c.color);
        break;
      case DrawOp::Polygon:
        append_regular_polygon(batch, c.a, c.sides, c.radius, 0.0f, c.color);
        break;
      case DrawOp::Text:
        break;
    }
  }
  if (open) end_mesh_pass(pass, batch);
}

TextMeasure overlay_text_measure(OverlayFont* font) {
  return [font](std::string_view text, unsigned size) -> TextExtent {
    if (!font) return {};
    return text_extent(*font, text, size);
  };
}

}  // namespace sorvane
