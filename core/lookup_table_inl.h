// The hot read of a lookup table, inline so that the evaluation loop keeps it in registers.
#ifndef ZERPINA_CORE_LOOKUP_TABLE_INL_H
#define ZERPINA_CORE_LOOKUP_TABLE_INL_H

#include <cmath>
#include <cstdint>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

// Truncation toward zero with a defined result (INT32_MIN) for NaN and out-of-range values.
inline int32_t truncate_to_int32(double t) {
#if defined(__SSE2__) || defined(_M_X64)
  return _mm_cvttsd_si32(_mm_set_sd(t));
#else
  return (t > -2147483649.0 && t < 2147483648.0) ? static_cast<int32_t>(t) : INT32_MIN;
#endif
}

inline double table_lookup(const double *storage, int32_t mask, int32_t count, double t) {
  if (t >= 2147483648.0) {
    t = std::fmod(t, static_cast<double>(count));
  }
  const int32_t i = truncate_to_int32(t);
  const uint32_t umask = static_cast<uint32_t>(mask);
  const double lo = storage[static_cast<uint32_t>(i) & umask];
  const double hi = storage[(static_cast<uint32_t>(i) + 1u) & umask];
  const double di = static_cast<double>(i);
  // i + 1 in double equals the 32-bit j wherever j does not wrap, and stays right where it would.
  const double dj = di + 1.0;
  return (dj - t) * lo + (t - di) * hi;
}

#endif
