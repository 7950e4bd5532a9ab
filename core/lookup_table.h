// The three lookup tables (sine, sinc, jinc): their module-level variables, builds, reads, releases.
#ifndef ZERPINA_CORE_LOOKUP_TABLE_H
#define ZERPINA_CORE_LOOKUP_TABLE_H

#include <cstddef>
#include <cstdint>

extern const int32_t SIN_MASK;
extern const int32_t SINC_MASK;
extern const int32_t J1C_MASK;
extern int32_t SIN_COUNT;
extern int32_t SINC_COUNT;
extern int32_t J1C_COUNT;
extern double sin_maxval;
extern double sinc_maxval;
extern double j1c_maxval;
extern double SinArgToIndex;
extern double SincArgToIndex;
extern double J1cArgToIndex;
extern double *Tsintable;
extern double *Tsinctable;
extern double *Tj1ctable;

// Refers to the five variables of one table.
struct LookupTable {
  const int32_t *mask;
  int32_t *count;
  double *range;
  double *scale;
  double **storage;
};

extern const LookupTable sin_table;
extern const LookupTable sinc_table;
extern const LookupTable j1c_table;

// Stores the range and recomputes scale = count / range.
void set_range(const LookupTable &table, double range);

// Allocate and fill one table from its current scale; storage stays null when allocation fails.
void init_sintable();
void init_sinctable();
void init_j1ctable();

// Free one table (nothing happens when it was not built) and null its storage.
void delete_sintable();
void delete_sinctable();
void delete_j1ctable();

// Entries [start, end) that thread k of nthreads fills or evaluates under the static schedule:
// contiguous blocks of ceil(n / nthreads), the last non-empty one possibly shorter.
void static_block(int32_t n, int32_t nthreads, int32_t k, int64_t *start, int64_t *end);

// Test seam: the allocator of table storage (nullptr restores malloc).
void set_table_allocator(void *(*alloc)(std::size_t));

// Interpolated read at position t (argument times scale) of a built table. The index is masked,
// so every read stays inside the storage whatever t is; positions of 2^31 or more are first
// reduced modulo the count, which is exact, so the periodic sine stays true there.
inline double table_lookup(const double *storage, int32_t mask, int32_t count, double t);
double table_lookup(const LookupTable &table, double t);

#include "lookup_table_inl.h"

#endif
