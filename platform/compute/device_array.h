// Typed device arrays: one buffer of fixed-size records (whole 4-byte words) with a shape of
// up to four dimensions whose product is the element count. On the CPU back end the
// records live in `host` (word-aligned, so kernels may use atomics on them; the pages of a
// large array are committed only when first touched); on the GPU back end in a device
// buffer. Arrays are created zero-filled or from host data, written at an
// element offset and read back whole.
#pragma once

#include <array>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "compute_backend.h"
#include "host_block.h"

namespace sorvane::gpu {
struct GpuBuffer;
}

namespace sorvane::compute {

// Usage flags (kept as information on the CPU back end).
enum BufferUsage : uint32_t {
  kUsageMapRead = 0x0001,
  kUsageCopySrc = 0x0004,
  kUsageCopyDst = 0x0008,
  kUsageUniform = 0x0040,
  kUsageStorage = 0x0080,
  kUsageIndirect = 0x0100,
};

using Shape = std::array<uint32_t, 4>;

struct DeviceArray {
  BackendKind backend = BackendKind::cpu;
  uint32_t element_size = 4;
  Shape shape = {0, 1, 1, 1};
  uint32_t usage = 0;
  HostBlock host;
  std::shared_ptr<gpu::GpuBuffer> gpu;
};

uint32_t element_count(const DeviceArray& a);
std::size_t byte_size(const DeviceArray& a);

// A failure to create the buffer stops the program.
DeviceArray array_zeroed(const Backend& b, uint32_t element_size, Shape shape, uint32_t usage);
DeviceArray array_from(const Backend& b, const void* data, uint32_t element_size, Shape shape,
                       uint32_t usage);
// Writes `count` records at element `first`.
void array_write(const Backend& b, DeviceArray& a, uint32_t first, const void* data,
                 uint32_t count);
// Every byte of the array; on the GPU back end after the work that writes it has finished.
std::vector<std::byte> array_read(const DeviceArray& a);

// CPU back end: the array's host block gives up its large pages (see
// HostBlock::prefer_small_pages); nothing on the GPU back end.
void prefer_small_pages(DeviceArray& a);

// The host records of a CPU array; a GPU array stops the program with "cannot unwrap a
// buffer on backends other than CPU".
std::byte* host_bytes(DeviceArray& a);
const std::byte* host_bytes(const DeviceArray& a);

template <class T>
DeviceArray array_of(const Backend& b, std::span<const T> items, uint32_t usage) {
  static_assert(sizeof(T) % 4 == 0, "device records are whole 4-byte words");
  return array_from(b, items.data(), sizeof(T), {static_cast<uint32_t>(items.size()), 1, 1, 1},
                    usage);
}
template <class T>
DeviceArray array_zeroed_of(const Backend& b, uint32_t count, uint32_t usage) {
  static_assert(sizeof(T) % 4 == 0, "device records are whole 4-byte words");
  return array_zeroed(b, sizeof(T), {count, 1, 1, 1}, usage);
}
template <class T>
std::vector<T> array_read_as(const DeviceArray& a) {
  const std::vector<std::byte> bytes = array_read(a);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace sorvane::compute
