// A lookup table of one function (storage, count, mask, range, scale), its masked interpolated
// read, and the pieces a caller uses to fill it.
#ifndef ZERPINA_CORE_LOOKUP_TABLE_H
#define ZERPINA_CORE_LOOKUP_TABLE_H

#include <cstddef>
#include <cstdint>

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

// Stores the range and recomputes scale = count / range.
void set_range(LookupTable &table, double range);

// Gets storage for a table that has none; false, with the storage null, when it is refused.
bool reserve_storage(LookupTable &table);

// Frees the storage (nothing happens when there is none) and nulls it.
void release_table(LookupTable &table);

// Entries [start, end) := generator(k / scale), in increasing order.
void fill_entries(LookupTable &table, double (*generator)(double), int64_t start, int64_t end);

// Allocates (when needed) and fills the whole table serially; false when storage is refused.
bool build_table(LookupTable &table, double (*generator)(double));

// Entries [start, end) that thread k of nthreads fills or evaluates under the static schedule:
// contiguous blocks of ceil(n / nthreads), the last non-empty one possibly shorter.
void static_block(int64_t n, int32_t nthreads, int32_t k, int64_t *start, int64_t *end);

// Test seam: the allocator of table storage and scratch blocks (nullptr restores malloc).
void set_table_allocator(void *(*alloc)(std::size_t));

// A block from that allocator (released with free).
void *allocate_block(std::size_t bytes);

// Interpolated read at position t (argument times scale) of a built table. The index is masked,
// so every read stays inside the storage whatever t is; positions of 2^31 or more are first
// reduced modulo the count, which is exact, so the periodic sine stays true there.
inline double table_lookup(const double *storage, int32_t mask, int32_t count, double t);
double table_lookup(const LookupTable &table, double t);

#include "lookup_table_inl.h"

#endif
