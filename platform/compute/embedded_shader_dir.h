// A read-only directory of files compiled into the executable (the kernel directory with
// its SPIR-V modules and manifest.json). Entries are sorted by path in ascending byte
// order; contents are views of bytes that live as long as the program, at no particular
// alignment. The build generates the tables (see cmake/Kernels.cmake); nothing writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sorvane {

struct EmbeddedShaderDir;

inline constexpr uint64_t kEmbeddedFile = 1;  // any other kind is a sub-directory

struct EmbeddedDirEntry {
  uint64_t kind = kEmbeddedFile;
  std::string_view path;               // relative to the root; a top-level file's name
  std::span<const std::byte> contents;  // files
  const EmbeddedShaderDir* dir = nullptr;  // sub-directories
};

struct EmbeddedShaderDir {
  std::string_view path;  // empty for the root
  std::span<const EmbeddedDirEntry> entries;
};

// The file whose path equals `path` component by component, searching sub-directories
// depth first; nullptr when there is none (or when the match is a directory).
const EmbeddedDirEntry* lookup_file(const EmbeddedShaderDir& dir, std::string_view path);

}  // namespace sorvane
