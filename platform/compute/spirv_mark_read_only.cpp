// Build tool, run on every compiled kernel module: decorates a storage-buffer variable
// NonWritable when its block declares every member NonWritable (what glslang emits for a
// readonly buffer), so a module marks its read-only bindings on the variables themselves.
// Usage: spirv_mark_read_only <module.spv>; rewrites the file in place, adds no ids.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

namespace {
// Loads a whole SPIR-V module as words and collects its structs, storage-buffer pointers,
// variables and NonWritable decorations in one pass. It then follows each variable through its
// pointer type to its block and inserts a decoration where every member is read-only. Variables
// already decorated are skipped and the file is written only when something was added, so a second
// run changes nothing.
constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kOpTypeStruct = 30, kOpTypePointer = 32, kOpVariable = 59, kOpDecorate = 71,
                   kOpMemberDecorate = 72;
constexpr uint32_t kNonWritable = 24, kStorageBuffer = 12;

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "spirv_mark_read_only: %s: %s\n", path, what);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("expected one SPIR-V file", argc > 0 ? argv[0] : "?");
  const char* path = argv[1];
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 20 bytes is the five-word header; instructions start at word 5.
  if (bytes.size() < 20 || bytes.size() % 4 != 0) return fail("not a SPIR-V module", path);
  std::vector<uint32_t> w(bytes.size() / 4);
  // Words are assembled low byte first whatever the host's byte order; the unsigned char casts
  // keep bytes from 0x80 up from sign-extending into the higher bits.
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + 3])) << 24;
  if (w[0] != kMagic) return fail("not a SPIR-V module", path);

  std::map<uint32_t, uint32_t> member_count;                 // struct -> members
  // A set, so a member decorated twice still counts once in the comparison with the member count.
  std::map<uint32_t, std::set<uint32_t>> read_only_members;  // struct -> NonWritable members
  std::map<uint32_t, uint32_t> pointee;                      // StorageBuffer pointer -> type
  std::vector<std::pair<uint32_t, uint32_t>> variables;      // (variable, pointer type)
  std::set<uint32_t> read_only_objects;
  // Zero can mean "none seen" because no instruction starts before word 5.
  std::size_t first_annotation = 0;
  for (std::size_t i = 5; i < w.size();) {
    // The low half is the opcode, the high half the length in words: 0x00030047 is opcode 71 with
    // 3 words.
    const uint32_t op = w[i] & 0xffff, len = w[i] >> 16;
    // A zero length would keep the loop at the same word forever.
    if (len == 0 || i + len > w.size()) return fail("truncated instruction", path);
    if ((op == kOpDecorate || op == kOpMemberDecorate) && first_annotation == 0) first_annotation = i;
    if (op == kOpDecorate && len >= 3 && w[i + 2] == kNonWritable) read_only_objects.insert(w[i + 1]);
    if (op == kOpMemberDecorate && len >= 4 && w[i + 3] == kNonWritable)
      read_only_members[w[i + 1]].insert(w[i + 2]);
    // The opcode word and the result id are not members: a length of 5 means 3 members.
    if (op == kOpTypeStruct) member_count[w[i + 1]] = len - 2;
    if (op == kOpTypePointer && w[i + 2] == kStorageBuffer) pointee[w[i + 1]] = w[i + 3];
    if (op == kOpVariable && w[i + 3] == kStorageBuffer) variables.emplace_back(w[i + 2], w[i + 1]);
    i += len;
  }

  std::vector<uint32_t> added;
  for (const auto& [var, ptr] : variables) {
    auto p = pointee.find(ptr);
    if (p == pointee.end() || read_only_objects.count(var)) continue;
    auto m = member_count.find(p->second);
    // An empty struct would otherwise pass the next test as 0 of 0.
    if (m == member_count.end() || m->second == 0) continue;
    // A block with 2 of its 3 members marked stays writable.
    if (read_only_members[p->second].size() != m->second) continue;
    added.insert(added.end(), {kOpDecorate | (3u << 16), var, kNonWritable});
  }
  if (added.empty()) return 0;
  if (first_annotation == 0) return fail("no annotation section", path);
  // SPIR-V puts annotations before types and variables, and a decoration may name an id defined
  // later, so the new ones go in front of the first existing one.
  w.insert(w.begin() + static_cast<std::ptrdiff_t>(first_annotation), added.begin(), added.end());

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint32_t word : w) {
    const char b[4] = {static_cast<char>(word & 0xff), static_cast<char>((word >> 8) & 0xff),
                       static_cast<char>((word >> 16) & 0xff), static_cast<char>(word >> 24)};
    out.write(b, 4);
  }
  return out ? 0 : fail("cannot write", path);
}
