// The compute back end the rigid-body state lives on, and its typed device arrays.
//
// The arrays are the compute layer's: on the CPU back end host memory that the natively
// compiled kernels read through their bindings, on the GPU back end device buffers of the
// GPU context. The rigid-body library adds to the back end the table of GPU operations it
// needs beyond arrays (`GpuDevice`: pipelines with explicit layouts, bound dispatches), so
// that a device (or a test's stand-in) supplies them in one place. Every array belongs to
// the back end that made it; code that meets an array of the other back end stops.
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
#include "compute/device_array.h"
#include "kernels/kernel_table.h"

namespace sorvane::gpu {
struct GpuContext;
}

namespace tarvik {

using sorvane::compute::BackendKind;
using sorvane::compute::DeviceArray;
using sorvane::compute::byte_size;
using sorvane::compute::element_count;
using sorvane::compute::host_bytes;
using sorvane::compute::kUsageCopyDst;
using sorvane::compute::kUsageCopySrc;
using sorvane::compute::kUsageIndirect;
using sorvane::compute::kUsageMapRead;
using sorvane::compute::kUsageStorage;
using sorvane::compute::kUsageUniform;

// Handles of one compute pipeline and its bind-group-layout list; shared and atomically
// reference-counted, so a kernel may be released on any thread.
struct GpuPipeline {
  std::shared_ptr<const void> pipeline;
  std::shared_ptr<const void> layouts;
};

using LayoutList = std::vector<std::vector<LayoutEntry>>;

struct Dispatch;

enum class ReadbackPoll : uint8_t { NotArrived, Arrived, Failed };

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
  // A command recording that dispatches go into, and its submission. A submission returns
  // when the device has finished it, so arrays written by the host or replaced after it are
  // never in use by the device.
  sorvane::Result<std::shared_ptr<void>> (*begin_recording)(void* context) = nullptr;
  sorvane::Status (*submit)(void* context, void* recording) = nullptr;
  // Copies element 0 of every u32 source array into consecutive words of `staging` without
  // waiting; the token answers later, without blocking, whether the copy has arrived.
  sorvane::Result<std::shared_ptr<void>> (*start_readback)(
      void* context, std::span<const DeviceArray* const> sources, DeviceArray& staging) = nullptr;
  ReadbackPoll (*poll_readback)(void* context, void* token) = nullptr;
};

struct Backend {
  BackendKind kind = BackendKind::cpu;
  sorvane::gpu::GpuContext* context = nullptr;  // the compute layer's GPU context
  const GpuDevice* gpu = nullptr;
};

inline Backend cpu_backend() { return Backend{}; }

inline sorvane::compute::Backend compute_backend(const Backend& b) {
  return sorvane::compute::Backend{b.kind, b.context};
}

// A zero-filled array of `count` records of `element_size` bytes, shape (count, 1, 1, 1).
DeviceArray array_zeroed(const Backend& b, uint32_t element_size, uint32_t count, uint32_t usage);
// An array holding `count` records copied from `data`.
DeviceArray array_from(const Backend& b, const void* data, uint32_t element_size, uint32_t count,
                       uint32_t usage);
// Writes `count` records at element `first`; on the GPU back end a queue write. An array of
// the other back end stops with "Invalid backend/buffer type pair".
void array_write(const Backend& b, DeviceArray& a, uint32_t first, const void* data,
                 uint32_t count);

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
