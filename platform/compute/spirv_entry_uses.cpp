// Build tool, run on every compiled kernel entry while its SPIR-V still carries names and
// after dead variables are gone: lists the module variables the entry uses (buffers and
// uniforms by their block member, shared arrays by their own name) as a C++ fragment that
// the module's native translation unit includes after the module. The CPU back end then
// binds a launch's buffers to exactly these variables, as a GPU pipeline would.
// Usage: spirv_entry_uses <entry.spv> <kernel full name> <out.inc>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {
constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kOpName = 5, kOpMemberName = 6, kOpTypePointer = 32, kOpVariable = 59;
constexpr uint32_t kUniform = 2, kWorkgroup = 4, kStorageBuffer = 12;

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "spirv_entry_uses: %s: %s\n", path, what);
  return 1;
}

std::string literal_string(const std::vector<uint32_t>& w, std::size_t at, std::size_t end) {
  std::string s;
  for (std::size_t i = at; i < end; ++i)
    for (int b = 0; b < 4; ++b) {
      const char c = static_cast<char>((w[i] >> (8 * b)) & 0xff);
      if (c == '\0') return s;
      s += c;
    }
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("expected <entry.spv> <kernel> <out.inc>", argc > 0 ? argv[0] : "?");
  const char* path = argv[1];
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 20 || bytes.size() % 4 != 0) return fail("not a SPIR-V module", path);
  std::vector<uint32_t> w(bytes.size() / 4);
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 * i + 3])) << 24;
  if (w[0] != kMagic) return fail("not a SPIR-V module", path);

  std::map<uint32_t, std::string> names, first_member_names;
  std::map<uint32_t, uint32_t> pointee;  // pointer type -> pointee type
  std::vector<std::pair<uint32_t, uint32_t>> variables;  // (variable, pointer type)
  std::map<uint32_t, uint32_t> storage;                  // variable -> storage class
  for (std::size_t i = 5; i < w.size();) {
    const uint32_t op = w[i] & 0xffff, len = w[i] >> 16;
    if (len == 0 || i + len > w.size()) return fail("truncated instruction", path);
    if (op == kOpName && len >= 3) names[w[i + 1]] = literal_string(w, i + 2, i + len);
    if (op == kOpMemberName && len >= 4 && w[i + 2] == 0)
      first_member_names[w[i + 1]] = literal_string(w, i + 3, i + len);
    if (op == kOpTypePointer && len >= 4) pointee[w[i + 1]] = w[i + 3];
    if (op == kOpVariable && len >= 4) {
      variables.emplace_back(w[i + 2], w[i + 1]);
      storage[w[i + 2]] = w[i + 3];
    }
    i += len;
  }

  // Sorted and unique, so the fragment does not change when only ids do.
  std::set<std::string> used;
  for (const auto& [var, ptr] : variables) {
    const uint32_t sc = storage[var];
    std::string name;
    if (sc == kStorageBuffer || sc == kUniform) {
      auto p = pointee.find(ptr);
      if (p == pointee.end()) return fail("buffer variable without a pointer type", path);
      auto m = first_member_names.find(p->second);
      if (m == first_member_names.end()) return fail("buffer block without member names", path);
      name = m->second;
    } else if (sc == kWorkgroup) {
      auto n = names.find(var);
      if (n == names.end()) return fail("shared variable without a name", path);
      name = n->second;
    } else {
      continue;  // built-ins and function-local variables
    }
    used.insert(name);
  }

  std::string kernel = argv[2];
  std::string entry = kernel.substr(kernel.rfind(':') + 1);
  std::string text = "// Generated from the SPIR-V of " + kernel + ": the variables it uses.\n";
  text += "static const ::sorvane::kl::EntryUses kl_entry_uses_" + entry + "{\"" + kernel + "\", {";
  const char* sep = "";
  for (const std::string& n : used) {
    text += sep;
    text += "\"" + n + "\"";
    sep = ", ";
  }
  text += "}};\n";

  // Unchanged contents keep the old file, so the native object is not rebuilt for nothing.
  std::ifstream old(argv[3], std::ios::binary);
  const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : fail("cannot write", argv[3]);
}
