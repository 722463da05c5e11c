// Vertex data goes as client-side arrays, which is also how the window library draws: a
// buffer object left bound would corrupt its next draw, and the batches are small enough
// (below 4500 indices) that copying them per draw costs less than managing buffers.
// Colour blending is add with (source alpha, one minus source alpha) for colour; the
// alpha channel uses (one, one minus source alpha) so an opaque target stays opaque in
// screenshots.
#define GL_GLEXT_PROTOTYPES 1
#include "ui/mesh_pass.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SFML/Graphics/RenderTarget.hpp>

namespace sorvane {
namespace {

constexpr float IDENTITY[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr GLsizei STRIDE = sizeof(MeshVertex);

void enable_attribute(int32_t location) {
  if (location >= 0) glEnableVertexAttribArray(static_cast<GLuint>(location));
}
void disable_attribute(int32_t location) {
  if (location >= 0) glDisableVertexAttribArray(static_cast<GLuint>(location));
}
void attribute_pointer(int32_t location, GLint size, GLenum type, const void* data) {
  if (location >= 0) {
    glVertexAttribPointer(static_cast<GLuint>(location), size, type, GL_FALSE, STRIDE, data);
  }
}

void draw_batch(void* context, const MeshBatch& batch) {
  const GlMeshPass& pass = *static_cast<const GlMeshPass*>(context);
  const MeshVertex* v = batch.vertices.data();
  if (const CircleMaterial* m = pass.material) {
    attribute_pointer(m->position, 3, GL_FLOAT, &v->x);
    // Bytes as plain numbers 0..255: the material divides by 255 itself.
    attribute_pointer(m->color0, 4, GL_UNSIGNED_BYTE, &v->r);
    attribute_pointer(m->normal, 4, GL_FLOAT, v->normal);
  } else {
    glVertexPointer(3, GL_FLOAT, STRIDE, &v->x);
    glColorPointer(4, GL_UNSIGNED_BYTE, STRIDE, &v->r);
  }
  glDrawElements(pass.material ? GL_POINTS : GL_TRIANGLES,
                 static_cast<GLsizei>(batch.indices.size()), GL_UNSIGNED_SHORT,
                 batch.indices.data());
}

}  // namespace

void begin_mesh_pass(GlMeshPass& pass, sf::RenderTarget& target, const CircleMaterial* material,
                     MeshBatch& batch) {
  pass.target = &target;
  pass.material = material;
  target.setActive(true);

  const sf::View& view = target.getView();
  const sf::IntRect viewport = target.getViewport(view);
  const int bottom = static_cast<int>(target.getSize().y) - (viewport.top + viewport.height);
  glViewport(viewport.left, bottom, viewport.width, viewport.height);
  const float* m = view.getTransform().getMatrix();
  for (int i = 0; i < 16; ++i) pass.projection[i] = m[i];

  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  if (pass.opaque) {
    glDisable(GL_BLEND);
  } else {
    glEnable(GL_BLEND);
  }
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  if (material) {
    glUseProgram(material->program);
    glUniformMatrix4fv(material->projection, 1, GL_FALSE, pass.projection);
    if (material->model >= 0) glUniformMatrix4fv(material->model, 1, GL_FALSE, IDENTITY);
    glUniform4f(material->viewport, static_cast<float>(viewport.left), static_cast<float>(bottom),
                static_cast<float>(viewport.width), static_cast<float>(viewport.height));
    glUniform1f(material->pixels_per_unit, pixels_per_unit(target));
    // The vertex stage sizes each point; sprite points are exact squares of that size,
    // where plain wide points would be rounded to whole pixels.
    glEnable(GL_PROGRAM_POINT_SIZE);
    glEnable(GL_POINT_SPRITE);
    // The fixed-function arrays the library leaves enabled would feed stale pointers.
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    enable_attribute(material->position);
    enable_attribute(material->color0);
    enable_attribute(material->normal);
  } else {
    glUseProgram(0);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(pass.projection);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  }
  batch.draw = &draw_batch;
  batch.draw_context = &pass;
}

void end_mesh_pass(GlMeshPass& pass, MeshBatch& batch) {
  submit_batch(batch);
  batch.draw = nullptr;
  batch.draw_context = nullptr;
  if (const CircleMaterial* m = pass.material) {
    disable_attribute(m->position);
    disable_attribute(m->color0);
    disable_attribute(m->normal);
    glDisable(GL_PROGRAM_POINT_SIZE);
    glDisable(GL_POINT_SPRITE);
    glUseProgram(0);
  }
  pass.target->resetGLStates();
  pass.target = nullptr;
  pass.material = nullptr;
  pass.opaque = false;
}

float pixels_per_unit(const sf::RenderTarget& target) {
  const sf::View& view = target.getView();
  return static_cast<float>(target.getViewport(view).width) / view.getSize().x;
}

LogicalScreen target_screen(const sf::RenderTarget& target) {
  const sf::Vector2u size = target.getSize();
  return {static_cast<float>(size.x), static_cast<float>(size.y)};
}

}  // namespace sorvane
