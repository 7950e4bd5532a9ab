// A lookup table of one function (storage, count, mask, range, scale), its masked interpolated
// read, and the pieces a caller uses to fill it.
#ifndef ZERPINA_CORE_LOOKUP_TABLE_H
#define ZERPINA_CORE_LOOKUP_TABLE_H

#include <cstddef>
#include <cstdint>

#include "lookup_table_types.h"

namespace zerpina {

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

} // namespace zerpina

#include "lookup_table_inl.h"

#endif
