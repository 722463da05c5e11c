// Lookup in an embedded directory: paths compare as sequences of components, so "a//b"
// and "a/b" name the same file.
#include "embedded_shader_dir.h"

namespace sorvane {
namespace {
// Next non-empty component of `p` starting at `i`; advances `i` past it.
std::string_view next_component(std::string_view p, std::size_t& i) {
  while (i < p.size() && p[i] == '/') ++i;
  const std::size_t start = i;
  while (i < p.size() && p[i] != '/') ++i;
  return p.substr(start, i - start);
}

bool same_path(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::string_view ca = next_component(a, i);
    const std::string_view cb = next_component(b, j);
    if (ca != cb) return false;
    if (ca.empty()) return true;
  }
}

const EmbeddedDirEntry* find(const EmbeddedShaderDir& dir, std::string_view path) {
  for (const EmbeddedDirEntry& e : dir.entries) {
    if (same_path(e.path, path)) return &e;
    if (e.kind != kEmbeddedFile && e.dir != nullptr) {
      if (const EmbeddedDirEntry* found = find(*e.dir, path)) return found;
    }
  }
  return nullptr;
}
}  // namespace

const EmbeddedDirEntry* lookup_file(const EmbeddedShaderDir& dir, std::string_view path) {
  const EmbeddedDirEntry* e = find(dir, path);
  return e != nullptr && e->kind == kEmbeddedFile ? e : nullptr;
}

}  // namespace sorvane
