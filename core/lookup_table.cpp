// Lookup tables: ranges and scales, storage that outlives a call, fills, reads, release.
#include "lookup_table.h"

#include <cstdlib>

namespace zerpina {

namespace {

// Shared by every caller without a lock; a replacement must return memory that std::free accepts,
// since release_table frees it that way.
void *(*table_allocator)(std::size_t) = std::malloc;

} // namespace

void set_range(LookupTable &table, double range) {
  table.range = range;
  // A count of 8 over a range of 2 gives scale 4, so entry 3 stands for f(0.75). Entries already
  // filled are not recomputed, so the range comes before the fill.
  table.scale = static_cast<double>(table.count) / range;
}

bool reserve_storage(LookupTable &table) {
  // A block already held is kept whatever the count now says.
  if (table.storage == nullptr) {
    table.storage = static_cast<double *>(
        allocate_block(static_cast<std::size_t>(table.count) * sizeof(double)));
  }
  return table.storage != nullptr;
}

void release_table(LookupTable &table) {
  std::free(table.storage);
  // The null lets reserve_storage allocate again and makes a second release harmless.
  table.storage = nullptr;
}

void fill_entries(LookupTable &table, double (*generator)(double), int64_t start, int64_t end) {
  const double scale = table.scale;
  double *block = table.storage;
  for (int64_t i = start; i < end; ++i) {
    // A division by the scale, not a product with its reciprocal: the entry is f(k / scale).
    block[i] = generator(static_cast<double>(i) / scale);
  }
}

bool build_table(LookupTable &table, double (*generator)(double)) {
  if (!reserve_storage(table)) {
    return false;
  }
  fill_entries(table, generator, 0, table.count);
  return true;
}

void static_block(int64_t n, int32_t nthreads, int32_t k, int64_t *start, int64_t *end) {
  if (nthreads < 1) {
    nthreads = 1;
  }
  const int64_t q = n / nthreads;
  // With n = 5 and 4 threads, c is 2: blocks [0,2), [2,4), [4,5), and the clamps below turn thread
  // 3's [6,8) into the empty [5,5).
  const int64_t c = (q * nthreads != n) ? q + 1 : q;
  const int64_t s = static_cast<int64_t>(k) * c;
  const int64_t e = s + c;
  *start = s < n ? s : n;
  *end = e < n ? e : n;
}

void set_table_allocator(void *(*alloc)(std::size_t)) {
  table_allocator = alloc != nullptr ? alloc : std::malloc;
}

void *allocate_block(std::size_t bytes) { return table_allocator(bytes); }

double table_lookup(const LookupTable &table, double t) {
  return table_lookup(table.storage, table.mask, table.count, t);
}

} // namespace zerpina
