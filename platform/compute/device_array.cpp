// Device arrays of the two back ends.
#include "device_array.h"

#include <cstring>

#include "base/stop.h"
#include "gpu_buffer.h"

namespace sorvane::compute {
namespace {
// Zero needs its own test because 0 % 4 is 0. Whole words matter because host storage is sized in
// 4-byte units.
void check_record(uint32_t element_size) {
  if (element_size == 0 || element_size % 4 != 0)
    stop("device records must be whole 4-byte words");
}
}  // namespace

// An extent of 0 on any axis makes the count 0; a shape of 8, 4, 1, 1 gives 32.
uint32_t element_count(const DeviceArray& a) {
  return a.shape[0] * a.shape[1] * a.shape[2] * a.shape[3];
}

// The count is widened before the multiplication, so the byte size is not cut to 32 bits where
// std::size_t is wider.
std::size_t byte_size(const DeviceArray& a) {
  return static_cast<std::size_t>(element_count(a)) * a.element_size;
}

DeviceArray array_zeroed(const Backend& b, uint32_t element_size, Shape shape, uint32_t usage) {
  check_record(element_size);
  DeviceArray a;
  a.backend = b.kind;
  a.element_size = element_size;
  a.shape = shape;
  a.usage = usage;
  if (b.kind == BackendKind::cpu) {
    // The block is sized in words, and check_record has made the division exact: 10 records of 12
    // bytes are 120 bytes, or 30 words.
    a.host = HostBlock(byte_size(a) / 4);
    // Arrays of single words are lists and counts, read in runs; the scattered reads go to
    // the records they name. Small pages keep such an array committed only as far as it is
    // filled, not up to the end of a large page.
    if (element_size == 4) a.host.prefer_small_pages();
  } else {
    Result<std::shared_ptr<gpu::GpuBuffer>> buf = gpu::create_buffer(*b.gpu, byte_size(a));
    if (!buf.ok()) stop("cannot create a device array: " + buf.error());
    a.gpu = std::move(*buf);
  }
  return a;
}

// `data` must hold a full array, element_count * element_size bytes, since the write covers every
// element.
DeviceArray array_from(const Backend& b, const void* data, uint32_t element_size, Shape shape,
                       uint32_t usage) {
  DeviceArray a = array_zeroed(b, element_size, shape, usage);
  array_write(b, a, 0, data, element_count(a));
  return a;
}

void array_write(const Backend& b, DeviceArray& a, uint32_t first, const void* data,
                 uint32_t count) {
  if (b.kind != a.backend) stop("Invalid backend/buffer type pair");
  // An empty write returns before the range check, so `first` is not checked then and `data` is
  // not read.
  if (count == 0) return;
  // The sum is taken in 64 bits: first = 4294967295 with count = 2 would wrap to 1 in 32 bits and
  // pass.
  if (uint64_t{first} + count > element_count(a)) stop("device array write past its end");
  const std::size_t at = static_cast<std::size_t>(first) * a.element_size;
  const std::size_t n = static_cast<std::size_t>(count) * a.element_size;
  if (a.backend == BackendKind::cpu) {
    std::memcpy(host_bytes(a) + at, data, n);
  } else {
    gpu::write_buffer(*a.gpu, at, {static_cast<const std::byte*>(data), n});
  }
}

// The caller gets its own copy, which later writes to the array do not change.
std::vector<std::byte> array_read(const DeviceArray& a) {
  const std::byte* from = a.backend == BackendKind::cpu ? host_bytes(a)
                                                        : gpu::buffer_contents(*a.gpu).data();
  return std::vector<std::byte>(from, from + byte_size(a));
}

void prefer_small_pages(DeviceArray& a) {
  if (a.backend == BackendKind::cpu) a.host.prefer_small_pages();
}

// Only CPU arrays get a host block in array_zeroed, so other kinds stop here.
std::byte* host_bytes(DeviceArray& a) {
  if (a.backend != BackendKind::cpu) stop("cannot unwrap a buffer on backends other than CPU");
  return reinterpret_cast<std::byte*>(a.host.data());
}

const std::byte* host_bytes(const DeviceArray& a) {
  if (a.backend != BackendKind::cpu) stop("cannot unwrap a buffer on backends other than CPU");
  return reinterpret_cast<const std::byte*>(a.host.data());
}

}  // namespace sorvane::compute
