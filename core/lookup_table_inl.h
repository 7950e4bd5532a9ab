// The hot read of a lookup table, inline so that the evaluation loop keeps it in registers.
#ifndef ZERPINA_CORE_LOOKUP_TABLE_INL_H
#define ZERPINA_CORE_LOOKUP_TABLE_INL_H

#include <cmath>
#include <cstdint>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace zerpina {

// Truncation toward zero with a defined result (INT32_MIN) for NaN and out-of-range values.
inline int32_t truncate_to_int32(double t) {
#if defined(__SSE2__) || defined(_M_X64)
  return _mm_cvttsd_si32(_mm_set_sd(t));
#else
  return (t > -2147483649.0 && t < 2147483648.0) ? static_cast<int32_t>(t) : INT32_MIN;
#endif
}

// Positions at or above this need the reduction; every other position reads directly.
constexpr double kLargestDirectPosition = 2147483648.0;

// The read of entries i and i + 1 (masked) at position t, with entry(k) giving entry k: the
// storage of a built table, or the generator itself where the entry is computed on demand.
template <typename Entry> inline double interpolate_direct(uint32_t mask, double t, Entry entry) {
  const int32_t i = truncate_to_int32(t);
  const double lo = entry(static_cast<uint32_t>(i) & mask);
  const double hi = entry((static_cast<uint32_t>(i) + 1u) & mask);
  const double di = static_cast<double>(i);
  // i + 1 in double equals the 32-bit j wherever j does not wrap, and stays right where it would.
  const double dj = di + 1.0;
  return (dj - t) * lo + (t - di) * hi;
}

template <typename Entry>
inline double interpolate(uint32_t mask, int32_t count, double t, Entry entry) {
  if (t >= kLargestDirectPosition) {
    t = std::fmod(t, static_cast<double>(count));
  }
  return interpolate_direct(mask, t, entry);
}

inline double table_lookup(const double *storage, int32_t mask, int32_t count, double t) {
  return interpolate(static_cast<uint32_t>(mask), count, t,
                     [storage](uint32_t k) { return storage[k]; });
}

} // namespace zerpina

#endif
