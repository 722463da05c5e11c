// Device arrays through the compute layer; see compute_backend.h.
#include "kernels/compute_backend.h"

namespace tarvik {

// The other three extents of the shape are fixed at 1, so `count` alone sets the number of
// records.
DeviceArray array_zeroed(const Backend& b, uint32_t element_size, uint32_t count, uint32_t usage) {
  return sorvane::compute::array_zeroed(compute_backend(b), element_size, {count, 1, 1, 1}, usage);
}

// `data` must hold at least count x element_size readable bytes: 3 records of 16 bytes need 48.
DeviceArray array_from(const Backend& b, const void* data, uint32_t element_size, uint32_t count,
                       uint32_t usage) {
  return sorvane::compute::array_from(compute_backend(b), data, element_size, {count, 1, 1, 1},
                                      usage);
}

void array_write(const Backend& b, DeviceArray& a, uint32_t first, const void* data,
                 uint32_t count) {
  sorvane::compute::array_write(compute_backend(b), a, first, data, count);
}

}  // namespace tarvik
