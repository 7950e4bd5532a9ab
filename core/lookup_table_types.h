// The layout of a lookup table and the default masks and ranges: what a ModelTables holds by
// value, so that a caller can keep one (the table's routines are the core's own).
#ifndef ZERPINA_CORE_LOOKUP_TABLE_TYPES_H
#define ZERPINA_CORE_LOOKUP_TABLE_TYPES_H

#include <cstdint>

namespace zerpina {

// Only the masks and the default ranges are constants; counts and scales follow from them.
constexpr int32_t SIN_MASK = 0xFFFF;
constexpr int32_t SINC_MASK = 0x3FFF;
constexpr int32_t J1C_MASK = 0x1FFFF;
constexpr double kSinRange = 6.283185307179586;   // one period: the mask makes the sine periodic
constexpr double kSincRange = 15.707963267948966; // 5 pi until a call fits it
constexpr double kJ1cRange = 100.0;               // until a call fits it

// One tabulated function f on [0, range): entry k holds f(k / scale), scale = count / range.
struct LookupTable {
  int32_t mask;    // a power of two minus one
  int32_t count;   // mask + 1
  double range;    // span of argument covered
  double scale;    // entries per unit of argument
  double *storage; // count doubles, or null
};

// A table with no storage yet; the count and scale follow from the mask and the range.
constexpr LookupTable make_table(int32_t mask, double range) {
  return LookupTable{mask, mask + 1, range, static_cast<double>(mask + 1) / range, nullptr};
}

} // namespace zerpina

#endif
