// Built with raw GL rather than the window library's shader type: that type neither
// exposes the compiler's log nor lets us bind `position` to attribute 0, which the
// compatibility context needs so that a draw with only generic attributes is not dropped.
#define GL_GLEXT_PROTOTYPES 1
#include "ui/circle_material.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <string>
#include <utility>

#include "sorvane_particle_shaders.h"

namespace sorvane {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

std::string shader_log(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
  return trimmed(std::move(log));
}

std::string program_log(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
  return trimmed(std::move(log));
}

Result<GLuint> compile(GLenum stage, std::string_view text, const char* stage_name) {
  GLuint shader = glCreateShader(stage);
  if (shader == 0) return error(std::string("cannot create the ") + stage_name + " shader");
  const GLchar* source = text.data();
  const GLint length = static_cast<GLint>(text.size());
  glShaderSource(shader, 1, &source, &length);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = shader_log(shader);
    glDeleteShader(shader);
    return error(std::string(stage_name) + " shader: " + (log.empty() ? "compilation failed" : log));
  }
  return shader;
}

std::string_view embedded_text(std::string_view path) {
  auto bytes = sorvane::shader_text::embedded_file(path);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<CircleMaterial> build_circle_material(std::string_view vertex_text,
                                             std::string_view fragment_text) {
  Result<GLuint> vs = compile(GL_VERTEX_SHADER, vertex_text, "vertex");
  if (!vs) return std::move(vs).take_error();
  Result<GLuint> fs = compile(GL_FRAGMENT_SHADER, fragment_text, "fragment");
  if (!fs) {
    glDeleteShader(*vs);
    return std::move(fs).take_error();
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glBindAttribLocation(program, 0, "position");
  glLinkProgram(program);
  glDetachShader(program, *vs);
  glDetachShader(program, *fs);
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = program_log(program);
    glDeleteProgram(program);
    return error("link: " + (log.empty() ? std::string("linking failed") : log));
  }

  CircleMaterial m;
  m.program = program;
  m.position = glGetAttribLocation(program, "position");
  m.color0 = glGetAttribLocation(program, "color0");
  m.normal = glGetAttribLocation(program, "normal");
  m.model = glGetUniformLocation(program, "Model");
  m.projection = glGetUniformLocation(program, "Projection");
  m.viewport = glGetUniformLocation(program, "Viewport");
  m.pixels_per_unit = glGetUniformLocation(program, "PixelsPerUnit");
  // A material without one of these inputs would draw nothing at all, or discs of the
  // wrong size; better to fall back to polygons than to show a wrong world.
  if (m.position < 0 || m.normal < 0 || m.projection < 0 || m.viewport < 0 ||
      m.pixels_per_unit < 0) {
    glDeleteProgram(program);
    return error(
        "the material lacks the position, normal, Projection, Viewport or PixelsPerUnit input");
  }
  // Sprites are neither smooth nor aliased points in every driver: the smaller bound holds.
  GLfloat aliased[2] = {1.0f, 1.0f};
  GLfloat smooth[2] = {1.0f, 1.0f};
  glGetFloatv(GL_ALIASED_POINT_SIZE_RANGE, aliased);
  glGetFloatv(GL_SMOOTH_POINT_SIZE_RANGE, smooth);
  m.max_point_size = aliased[1] < smooth[1] ? aliased[1] : smooth[1];
  return m;
}

std::string_view particle_vertex_shader() { return embedded_text("particle_circle.vert"); }
std::string_view particle_fragment_shader() { return embedded_text("particle_circle.frag"); }

}  // namespace sorvane
