// SPIR-V reading: one pass collects decorations, types and variables by id; a second step
// resolves each buffer variable's type into its layout.
#include "spirv_reflection.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace sorvane {
namespace {
// Opcodes and decorations this reader understands.
enum Op : uint32_t {
  // Instructions with opcodes outside this list reach the default case of the switch in
  // `reflect_spirv` and are stepped over by their word count.
  OpSource = 3, OpSourceExtension = 4, OpName = 5, OpMemberName = 6, OpString = 7, OpLine = 8,
  OpExtension = 10, OpExtInstImport = 11, OpMemoryModel = 14, OpEntryPoint = 15,
  OpExecutionMode = 16, OpCapability = 17, OpTypeBool = 20, OpTypeInt = 21, OpTypeFloat = 22,
  OpTypeVector = 23, OpTypeMatrix = 24, OpTypeArray = 28, OpTypeRuntimeArray = 29,
  OpTypeStruct = 30, OpTypePointer = 32, OpVariable = 59, OpDecorate = 71,
  OpMemberDecorate = 72, OpNoLine = 317, OpModuleProcessed = 330,
};
enum Decoration : uint32_t {
  Block = 2, ArrayStride = 6, NonWritable = 24, Binding = 33, DescriptorSet = 34, Offset = 35,
};
// Mode number compared with the second operand of OpExecutionMode; the three sizes follow it.
constexpr uint32_t kLocalSize = 17;

// Unpacks a string stored four characters to a word, lowest byte first: 0x6e69616d gives "main".
// Reading ends at the first NUL, so callers may pass a span that runs on into later operands.
std::string literal_string(std::span<const uint32_t> words) {
  std::string s;
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) {
      const char c = static_cast<char>((w >> (8 * b)) & 0xff);
      if (c == '\0') return s;
      s.push_back(c);
    }
  }
  return s;
}

// The operands stay raw and their meaning depends on `op`: a struct lists its member type ids, an
// array starts with its element type id, and a pointer holds its storage class and then the type
// pointed to.
struct Type {
  uint32_t op = 0;
  std::vector<uint32_t> operands;  // words after the result id
};

// Tables keyed by id, filled independently of each other. A module's decorations come before the
// types and variables they name, so nothing is resolved until the whole module has been read.
struct Reader {
  std::map<uint32_t, Type> types;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> member_offset;  // struct -> member -> offset
  std::map<uint32_t, uint32_t> array_stride;
  std::map<uint32_t, uint32_t> set_of, binding_of;
  std::map<uint32_t, bool> non_writable;
  std::map<uint32_t, std::map<uint32_t, bool>> member_non_writable;
  std::map<uint32_t, uint32_t> variable_pointer;  // variable -> pointer type
  std::map<uint32_t, uint32_t> variable_storage;

  // Walks the type depth first, with `base` as the absolute offset of `type`. For members at 0 and
  // 16, the second a struct with scalars at 0 and 8, `out` receives 0, 16, 24. An unknown type id
  // adds nothing.
  void leaves(uint32_t type, uint32_t base, std::vector<uint32_t>& out) const {
    auto it = types.find(type);
    if (it == types.end()) return;
    const Type& t = it->second;
    if (t.op == OpTypeStruct) {
      auto offs = member_offset.find(type);
      for (uint32_t m = 0; m < t.operands.size(); ++m) {
        // A member without an Offset decoration counts as lying at 0 within its struct.
        uint32_t off = 0;
        if (offs != member_offset.end()) {
          auto o = offs->second.find(m);
          if (o != offs->second.end()) off = o->second;
        }
        leaves(t.operands[m], base + off, out);
      }
    } else if (t.op == OpTypeArray || t.op == OpTypeRuntimeArray) {
      // Only one element is visited, since a runtime array has no length here; later elements
      // follow from the stride.
      leaves(t.operands[0], base, out);
    } else {
      // Pointers end here too, so the walk never follows one and cannot circle through a type that
      // points back to itself.
      out.push_back(base);
    }
  }

  // An unknown id gives an empty layout, which the caller relies on when it passes 0. For a
  // struct, `member_offsets` has one entry per member, so its index is the member number.
  SpirvLayout layout(uint32_t type) const {
    SpirvLayout l;
    auto it = types.find(type);
    if (it == types.end()) return l;
    if (it->second.op == OpTypeStruct) {
      auto offs = member_offset.find(type);
      for (uint32_t m = 0; m < it->second.operands.size(); ++m) {
        uint32_t off = 0;
        if (offs != member_offset.end() && offs->second.count(m)) off = offs->second.at(m);
        l.member_offsets.push_back(off);
      }
    }
    // The stride belongs to the array type's own id, not to its element or to the struct around
    // it.
    if (auto s = array_stride.find(type); s != array_stride.end()) l.array_stride = s->second;
    leaves(type, 0, l.leaf_offsets);
    return l;
  }
};
}  // namespace

Result<SpirvModule> reflect_spirv(std::span<const std::byte> bytes) {
  // The header alone is five words, or 20 bytes.
  if (bytes.size() < 20 || bytes.size() % 4 != 0) return error("not a SPIR-V module: bad size");
  std::vector<uint32_t> w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), bytes.size());  // the bytes may be unaligned
  // Words are read in the host's byte order, so a module written in the opposite order fails here.
  if (w[0] != kSpirvMagic) return error("not a SPIR-V module: bad magic word");

  SpirvModule m;
  m.version = w[1];
  Reader r;
  std::map<uint32_t, std::size_t> entry_by_id;
  std::vector<uint32_t> interface_ids;
  for (std::size_t i = 5; i < w.size();) {
    // An instruction's first word has the opcode in its low half and the word count, itself
    // included, in its high half: 0x00040047 is OpDecorate (71) with three operands.
    const uint32_t op = w[i] & 0xffff;
    const uint32_t len = w[i] >> 16;
    // A zero length would keep the loop on the same word forever.
    if (len == 0 || i + len > w.size()) return error("truncated SPIR-V instruction");
    std::span<const uint32_t> a(w.data() + i + 1, len - 1);  // operands
    switch (op) {
      case OpSource: case OpSourceExtension: case OpName: case OpMemberName: case OpString:
      case OpLine: case OpNoLine: case OpModuleProcessed:
        m.has_debug_info = true;
        break;
      case OpCapability: m.capabilities.push_back(a[0]); break;
      case OpExtension: m.extensions.push_back(literal_string(a)); break;
      // The first operand is the result id; the name starts after it.
      case OpExtInstImport: m.ext_inst_imports.push_back(literal_string(a.subspan(1))); break;
      case OpMemoryModel:
        m.addressing_model = a[0];
        m.memory_model = a[1];
        break;
      case OpEntryPoint: {
        SpirvEntryPoint e;
        e.execution_model = a[0];
        e.name = literal_string(a.subspan(2));
        // Counts the words of the name with its NUL: "abc" fits in one, while "main" needs a
        // second for the terminator. The interface ids start right after them.
        const std::size_t name_words = e.name.size() / 4 + 1;
        for (std::size_t k = 2 + name_words; k < a.size(); ++k) e.interface_ids.push_back(a[k]);
        // Taken before the push, so the size is this entry's index; an index stays valid when the
        // vector grows.
        entry_by_id[a[1]] = m.entry_points.size();
        interface_ids.insert(interface_ids.end(), e.interface_ids.begin(), e.interface_ids.end());
        m.entry_points.push_back(std::move(e));
        break;
      }
      case OpExecutionMode: {
        auto it = entry_by_id.find(a[0]);
        if (it == entry_by_id.end()) break;
        SpirvEntryPoint& e = m.entry_points[it->second];
        ++e.execution_modes;
        if (a[1] == kLocalSize && a.size() >= 5) {
          e.local_size[0] = a[2];
          e.local_size[1] = a[3];
          e.local_size[2] = a[4];
        }
        break;
      }
      case OpDecorate:
        if (a[1] == ArrayStride) r.array_stride[a[0]] = a[2];
        if (a[1] == DescriptorSet) r.set_of[a[0]] = a[2];
        if (a[1] == Binding) r.binding_of[a[0]] = a[2];
        if (a[1] == NonWritable) r.non_writable[a[0]] = true;
        break;
      case OpMemberDecorate:
        if (a[2] == Offset) r.member_offset[a[0]][a[1]] = a[3];
        if (a[2] == NonWritable) r.member_non_writable[a[0]][a[1]] = true;
        break;
      case OpTypeBool: case OpTypeInt: case OpTypeFloat: case OpTypeVector: case OpTypeMatrix:
      case OpTypeArray: case OpTypeRuntimeArray: case OpTypeStruct: case OpTypePointer:
        r.types[a[0]] = Type{op, std::vector<uint32_t>(a.begin() + 1, a.end())};
        break;
      case OpVariable:
        // Here the result type comes first and the result id second, unlike the type instructions
        // above.
        r.variable_pointer[a[1]] = a[0];
        r.variable_storage[a[1]] = a[2];
        if (a[2] == static_cast<uint32_t>(SpirvStorage::workgroup)) ++m.workgroup_variables;
        break;
      default: break;
    }
    i += len;
  }

  // A binding needs a set, a binding number and an OpVariable; ids lacking one of them are passed
  // over.
  for (const auto& [var, set] : r.set_of) {
    if (!r.binding_of.count(var) || !r.variable_pointer.count(var)) continue;
    SpirvBinding b;
    b.set = set;
    b.binding = r.binding_of.at(var);
    const uint32_t sc = r.variable_storage.at(var);
    b.storage = sc == 2 ? SpirvStorage::uniform
                : sc == 12 ? SpirvStorage::storage_buffer
                           : SpirvStorage::other;
    // The interface lists of all entry points are pooled, so one listing is enough. Before SPIR-V
    // 1.4 those lists name only input and output variables, so buffers there stay false.
    b.used_by_entry = std::find(interface_ids.begin(), interface_ids.end(), var) != interface_ids.end();
    const Type& ptr = r.types[r.variable_pointer.at(var)];
    // Operand 0 is the storage class, operand 1 the type pointed to. No valid id is 0, so it
    // stands for an unknown type.
    const uint32_t block = ptr.operands.size() >= 2 ? ptr.operands[1] : 0;
    b.block = r.layout(block);
    b.non_writable_variable = r.non_writable.count(var) != 0;
    b.non_writable = b.non_writable_variable;
    // The inner map holds only decorated members, so equal sizes mean that each one is marked: two
    // of three leaves the block writable. The check for empty operands keeps a struct without
    // members from passing as 0 == 0.
    if (!b.non_writable && r.types.count(block) && !r.types[block].operands.empty()) {
      const auto& members = r.member_non_writable[block];
      b.non_writable = members.size() == r.types[block].operands.size();
    }
    if (r.types.count(block) && !r.types[block].operands.empty()) {
      const uint32_t first = r.types[block].operands[0];
      const Type& ft = r.types[first];
      if (ft.op == OpTypeArray || ft.op == OpTypeRuntimeArray) {
        // The stride is looked up on the array type's id and stays 0 when it has no decoration.
        b.element_stride = r.array_stride.count(first) ? r.array_stride.at(first) : 0;
        b.element = r.layout(ft.operands[0]);
      } else if (ft.op == OpTypeStruct) {
        b.element = r.layout(first);  // a uniform block's record
      }
    }
    m.bindings.push_back(std::move(b));
  }
  // Until here the order is that of the variable ids; afterwards (0, 3) comes before (1, 0).
  std::sort(m.bindings.begin(), m.bindings.end(), [](const SpirvBinding& x, const SpirvBinding& y) {
    return x.set != y.set ? x.set < y.set : x.binding < y.binding;
  });
  return m;
}

}  // namespace sorvane
