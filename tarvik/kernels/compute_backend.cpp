// Device arrays of the two back ends; see compute_backend.h.
#include "kernels/compute_backend.h"

#include <cstring>

#include "base/stop.h"

namespace tarvik {

namespace {

[[noreturn]] void no_gpu_arrays() {
  // The GPU device does not create arrays for the rigid-body state yet; the program falls
  // back to the CPU back end before any state is built.
  sorvane::stop("GPU device arrays are not available to the rigid-body state");
}

void check_record(uint32_t element_size) {
  if (element_size == 0 || element_size % 4 != 0)
    sorvane::stop("device records must be whole 4-byte words");
}

}  // namespace

uint32_t element_count(const DeviceArray& a) {
  return a.shape[0] * a.shape[1] * a.shape[2] * a.shape[3];
}

std::size_t byte_size(const DeviceArray& a) {
  return static_cast<std::size_t>(element_count(a)) * a.element_size;
}

DeviceArray array_zeroed(const Backend& b, uint32_t element_size, uint32_t count, uint32_t usage) {
  check_record(element_size);
  if (b.kind == BackendKind::Gpu) no_gpu_arrays();
  DeviceArray a;
  a.backend = BackendKind::Cpu;
  a.element_size = element_size;
  a.shape[0] = count;
  a.usage = usage;
  a.host.assign(static_cast<std::size_t>(count) * (element_size / 4), 0u);
  return a;
}

DeviceArray array_from(const Backend& b, const void* data, uint32_t element_size, uint32_t count,
                       uint32_t usage) {
  DeviceArray a = array_zeroed(b, element_size, count, usage);
  if (count != 0) std::memcpy(a.host.data(), data, byte_size(a));
  return a;
}

void array_write(const Backend& b, DeviceArray& a, uint32_t first, const void* data,
                 uint32_t count) {
  if ((b.kind == BackendKind::Cpu) != (a.backend == BackendKind::Cpu))
    sorvane::stop("Invalid backend/buffer type pair");
  if (count == 0) return;
  if (uint64_t{first} + count > element_count(a))
    sorvane::stop("device array write past the end of the array");
  std::memcpy(host_bytes(a) + static_cast<std::size_t>(first) * a.element_size, data,
              static_cast<std::size_t>(count) * a.element_size);
}

std::byte* host_bytes(DeviceArray& a) {
  if (a.backend != BackendKind::Cpu) sorvane::stop("cannot unwrap a buffer on backends other than CPU");
  return reinterpret_cast<std::byte*>(a.host.data());
}

const std::byte* host_bytes(const DeviceArray& a) {
  if (a.backend != BackendKind::Cpu) sorvane::stop("cannot unwrap a buffer on backends other than CPU");
  return reinterpret_cast<const std::byte*>(a.host.data());
}

}  // namespace tarvik
