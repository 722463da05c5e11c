// A small reader of SPIR-V modules for tests and checks: header, capabilities, entry points
// with their local size, and every descriptor binding an entry uses with the byte layout
// the module declares (Offset and ArrayStride decorations). Modules without debug names
// are the norm here, so bindings are found by (set, binding), never by name.
//
// Data flow: bytes (any alignment) -> reflect_spirv -> SpirvModule, a plain record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace sorvane {

inline constexpr uint32_t kSpirvMagic = 0x07230203;

enum class SpirvStorage : uint32_t { uniform = 2, workgroup = 4, storage_buffer = 12, other = ~0u };

struct SpirvEntryPoint {
  uint32_t execution_model = 0;  // 5 = GLCompute
  std::string name;
  uint32_t local_size[3] = {0, 0, 0};
  uint32_t execution_modes = 0;  // how many OpExecutionMode instructions name this entry
  std::vector<uint32_t> interface_ids;
};

// The layout of one type as the decorations give it. Leaves are scalars, vectors and
// matrices, each with its absolute byte offset inside the outermost type.
struct SpirvLayout {
  std::vector<uint32_t> member_offsets;  // of a struct's direct members
  uint32_t array_stride = 0;             // of an (runtime) array, 0 otherwise
  std::vector<uint32_t> leaf_offsets;    // every leaf, depth first, arrays' first element only
};

struct SpirvBinding {
  uint32_t set = 0;
  uint32_t binding = 0;
  SpirvStorage storage = SpirvStorage::other;
  bool non_writable = false;  // on the variable or on every member of its block
  bool non_writable_variable = false;  // on the variable itself
  bool used_by_entry = false;  // listed in an entry point's interface
  SpirvLayout block;           // the Block struct itself
  // When the block's first member is an array: the element's layout and the stride; when it
  // is a struct (a uniform's record): that record's layout, with stride 0.
  uint32_t element_stride = 0;
  SpirvLayout element;
};

struct SpirvModule {
  uint32_t version = 0;  // 0x00010500 for SPIR-V 1.5
  std::vector<uint32_t> capabilities;
  std::vector<std::string> extensions;
  std::vector<std::string> ext_inst_imports;
  uint32_t addressing_model = 0;
  uint32_t memory_model = 0;  // 3 = Vulkan
  std::vector<SpirvEntryPoint> entry_points;
  std::vector<SpirvBinding> bindings;  // sorted by (set, binding)
  uint32_t workgroup_variables = 0;
  bool has_debug_info = false;  // OpName, OpMemberName, OpSource, OpLine, OpString
};

Result<SpirvModule> reflect_spirv(std::span<const std::byte> bytes);

}  // namespace sorvane
