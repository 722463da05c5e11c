// The compute back end the rigid-body state lives on, and its typed device arrays.
//
// A `Backend` is either the CPU back end (every array is host memory that the natively
// compiled kernels read through their bindings) or the GPU back end, whose device fills in
// the `GpuDevice` table of operations. A `DeviceArray` is one buffer of fixed-size records
// with a four-dimensional shape; on the CPU back end its words live in `host`, on the GPU
// back end `gpu` holds the device buffer. Every array belongs to the back end that made
// it; code that meets an array of the other back end stops the program.
//
// Data flow: the state builders create arrays here, launches hand them to kernels, the
// step driver and the bridge write and read them through array_write / host_span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kernels/kernel_table.h"

namespace tarvik {

enum class BackendKind : uint8_t { Cpu, Gpu };

// Buffer usage flags of the GPU API (the CPU back end keeps them only as information).
enum BufferUsage : uint32_t {
  kUsageMapRead = 0x0001,
  kUsageCopySrc = 0x0004,
  kUsageCopyDst = 0x0008,
  kUsageUniform = 0x0040,
  kUsageStorage = 0x0080,
  kUsageIndirect = 0x0100,
};

// Handles of one compute pipeline and its bind-group-layout list; shared and atomically
// reference-counted, so a kernel may be released on any thread.
struct GpuPipeline {
  std::shared_ptr<const void> pipeline;
  std::shared_ptr<const void> layouts;
};

using LayoutList = std::vector<std::vector<LayoutEntry>>;

struct Dispatch;
struct DeviceArray;

// The operations a GPU device provides to the rigid-body library. A device that lacks one
// leaves it null; the caller then gets an error value instead of a crash.
struct GpuDevice {
  void* context = nullptr;
  // Shader module from SPIR-V words, then a pipeline for the entry point with explicit
  // bind-group layouts (one per bucket, in bucket order).
  sorvane::Result<GpuPipeline> (*create_pipeline)(void* context, std::span<const uint32_t> spirv,
                                                  std::string_view entry_point,
                                                  const LayoutList& layouts) = nullptr;
  // Records a bound dispatch: direct with `counts` workgroups, or indirectly from the first
  // record of `indirect` when it is given.
  sorvane::Status (*dispatch)(void* context, const Dispatch& d, const uint32_t counts[3],
                              const DeviceArray* indirect) = nullptr;
};

struct Backend {
  BackendKind kind = BackendKind::Cpu;
  const GpuDevice* gpu = nullptr;
};

inline Backend cpu_backend() { return Backend{}; }

struct DeviceArray {
  BackendKind backend = BackendKind::Cpu;
  uint32_t element_size = 4;             // bytes, a multiple of 4
  uint32_t shape[4] = {0, 1, 1, 1};      // element count = product
  uint32_t usage = 0;
  std::vector<uint32_t> host;            // CPU back end: element_size / 4 words per element
  std::shared_ptr<void> gpu;             // GPU back end: the device buffer
};

uint32_t element_count(const DeviceArray& a);
std::size_t byte_size(const DeviceArray& a);

// A zero-filled array of `count` records of `element_size` bytes, shape (count, 1, 1, 1).
DeviceArray array_zeroed(const Backend& b, uint32_t element_size, uint32_t count, uint32_t usage);
// An array holding `count` records copied from `data`.
DeviceArray array_from(const Backend& b, const void* data, uint32_t element_size, uint32_t count,
                       uint32_t usage);
// Writes `count` records at element `first`; on the GPU back end a queue write.
void array_write(const Backend& b, DeviceArray& a, uint32_t first, const void* data,
                 uint32_t count);

// Host bytes of a CPU array; a GPU array stops the program ("cannot unwrap a buffer on
// backends other than CPU").
std::byte* host_bytes(DeviceArray& a);
const std::byte* host_bytes(const DeviceArray& a);

template <class T>
DeviceArray array_of(const Backend& b, std::span<const T> items, uint32_t usage) {
  static_assert(sizeof(T) % 4 == 0, "device records are whole 4-byte words");
  return array_from(b, items.data(), sizeof(T), static_cast<uint32_t>(items.size()), usage);
}
template <class T>
DeviceArray array_zeroed_of(const Backend& b, uint32_t count, uint32_t usage) {
  static_assert(sizeof(T) % 4 == 0, "device records are whole 4-byte words");
  return array_zeroed(b, sizeof(T), count, usage);
}
// Typed view of a CPU array's records.
template <class T>
std::span<T> host_span(DeviceArray& a) {
  return {reinterpret_cast<T*>(host_bytes(a)), byte_size(a) / sizeof(T)};
}
template <class T>
std::span<const T> host_span(const DeviceArray& a) {
  return {reinterpret_cast<const T*>(host_bytes(a)), byte_size(a) / sizeof(T)};
}

}  // namespace tarvik
