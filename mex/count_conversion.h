// Doubles used as counts (image sizes, thread count) turned into 32-bit integers, defined for all.
#ifndef ZERPINA_MEX_COUNT_CONVERSION_H
#define ZERPINA_MEX_COUNT_CONVERSION_H

#include <cstdint>

// The thread count of a call with nine inputs.
constexpr int32_t kDefaultThreads = 6;

// Truncation toward zero; NaN gives 0 and values beyond the 32-bit range saturate, where a plain
// cast would be undefined.
inline int32_t truncate_count(double value) {
  if (value != value) {
    return 0;
  }
  if (value >= 2147483647.0) {
    return INT32_MAX;
  }
  if (value <= -2147483648.0) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

// The most threads a call asks for: the image does not depend on the count and more threads than
// processors gain nothing, while a runtime that cannot create them ends the host process.
inline int32_t thread_cap(int32_t processors) {
  return processors > kDefaultThreads ? processors : kDefaultThreads;
}

// Counts below 1 pass unchanged: the runtime decides what they mean.
inline int32_t thread_count(double value, int32_t cap) {
  const int32_t count = truncate_count(value);
  return count > cap ? cap : count;
}

#endif
