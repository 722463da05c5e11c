// The number semantics the whole program follows, written once.
//
// C++ defaults differ from what sorvane promises: a float -> int cast of NaN or of an
// out-of-range value is undefined behaviour, std::min/max pick an operand by a bare `<`
// (so NaN handling depends on argument order), std::sort on floats with NaN is undefined,
// and signed overflow is undefined. Every conversion of that kind in the project goes
// through these functions instead.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace sorvane {

// Float -> integer: truncates toward zero, saturates at the target's range, NaN -> 0.
template <typename Int, typename Float>
constexpr Int saturating_cast(Float v) {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
  if (v != v) return Int{0};
  constexpr Float lo = static_cast<Float>(std::numeric_limits<Int>::min());
  // max() is not representable in float for 32/64-bit ints; the first float at or above
  // 2^bits is, so compare against that.
  constexpr Float hi_excl = static_cast<Float>(std::numeric_limits<Int>::max()) + Float{1};
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

inline int32_t to_i32(float v) { return saturating_cast<int32_t>(v); }
inline int32_t to_i32(double v) { return saturating_cast<int32_t>(v); }
inline uint32_t to_u32(float v) { return saturating_cast<uint32_t>(v); }
inline uint32_t to_u32(double v) { return saturating_cast<uint32_t>(v); }
inline int64_t to_i64(float v) { return saturating_cast<int64_t>(v); }
inline int64_t to_i64(double v) { return saturating_cast<int64_t>(v); }
inline uint64_t to_u64(double v) { return saturating_cast<uint64_t>(v); }
inline std::size_t to_usize(float v) { return saturating_cast<std::size_t>(v); }
inline std::size_t to_usize(double v) { return saturating_cast<std::size_t>(v); }

// min/max that ignore a NaN operand: the other one is returned (NaN only when both are).
template <typename F>
constexpr F fmin_ignore_nan(F a, F b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
template <typename F>
constexpr F fmax_ignore_nan(F a, F b) {
  if (a != a) return b;
  if (b != b) return a;
  return b > a ? b : a;
}

// Clamp that keeps NaN as NaN (callers that must not see NaN check it themselves).
// Requires lo <= hi.
template <typename F>
constexpr F clamp_keep_nan(F v, F lo, F hi) {
  if (v != v) return v;
  return v < lo ? lo : (v > hi ? hi : v);
}

// IEEE 754 totalOrder: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// Useful as a sort key: every float, NaN included, has one place.
constexpr int32_t total_order_key(float v) {
  int32_t bits = std::bit_cast<int32_t>(v);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}
constexpr int64_t total_order_key(double v) {
  int64_t bits = std::bit_cast<int64_t>(v);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}
template <typename F>
constexpr bool total_less(F a, F b) {
  return total_order_key(a) < total_order_key(b);
}
// Three-way total comparison: -1, 0 or 1.
template <typename F>
constexpr int total_cmp(F a, F b) {
  auto ka = total_order_key(a), kb = total_order_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Wrapping u32 arithmetic (unsigned arithmetic in C++ already wraps; these names make the
// intent visible where a value is specified as a wrapping counter or hash).
constexpr uint32_t wrapping_add(uint32_t a, uint32_t b) { return a + b; }
constexpr uint32_t wrapping_sub(uint32_t a, uint32_t b) { return a - b; }
constexpr uint32_t wrapping_mul(uint32_t a, uint32_t b) { return a * b; }

// Signed i32 arithmetic that saturates instead of overflowing (cell indices and offsets).
constexpr int32_t saturating_add(int32_t a, int32_t b) {
  int64_t s = static_cast<int64_t>(a) + b;
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}
constexpr int32_t saturating_sub(int32_t a, int32_t b) {
  int64_t s = static_cast<int64_t>(a) - b;
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}
// Saturating unsigned add and multiply for capacity arithmetic.
constexpr uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  return s < a ? std::numeric_limits<uint32_t>::max() : s;
}
constexpr uint32_t saturating_mul(uint32_t a, uint32_t b) {
  uint64_t p = static_cast<uint64_t>(a) * b;
  return p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(p);
}


// Whether two values hold the same bits: not ==, since -0 and +0 differ here and a NaN equals
// a NaN of the same bits, exactly as a copy of one over the other would leave them. For
// plain records of numbers without padding.
template <class T>
bool same_bits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Writes `value` into `slot` only where the bits differ. A pass over many records that
// nearly always finds the value already there keeps their cache lines clean: a store of the
// same bits still dirties the line, which is then written back and pulled from this core
// by the next one to read it.
template <class T>
void store_if_changed(T& slot, const T& value) {
  if (!same_bits(slot, value)) slot = value;
}

}  // namespace sorvane
