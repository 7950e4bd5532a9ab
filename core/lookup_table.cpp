// The three lookup tables: module-level parameters set at load, parallel builds, reads, releases.
#include "lookup_table.h"

#include <cstdlib>

#include "generators.h"

#if !ZERPINA_FLAVOUR_WINDOWS && defined(_OPENMP)
#include <omp.h>
#define ZERPINA_PARALLEL 1
#else
#define ZERPINA_PARALLEL 0
#endif

// Only the masks and the default ranges are constants; the rest follows at load, in this order.
const int32_t SIN_MASK = 0xFFFF;
const int32_t SINC_MASK = 0x3FFF;
const int32_t J1C_MASK = 0x1FFFF;
double sin_maxval = 6.283185307179586;
double sinc_maxval = 15.707963267948966;
double j1c_maxval = 100.0;

int32_t SINC_COUNT = SINC_MASK + 1;
int32_t SIN_COUNT = SIN_MASK + 1;
int32_t J1C_COUNT = J1C_MASK + 1;
double SincArgToIndex = static_cast<double>(SINC_COUNT) / sinc_maxval;
double SinArgToIndex = static_cast<double>(SIN_COUNT) / sin_maxval;
double J1cArgToIndex = static_cast<double>(J1C_COUNT) / j1c_maxval;

double *Tsintable = nullptr;
double *Tsinctable = nullptr;
double *Tj1ctable = nullptr;

const LookupTable sin_table = {&SIN_MASK, &SIN_COUNT, &sin_maxval, &SinArgToIndex, &Tsintable};
const LookupTable sinc_table = {&SINC_MASK, &SINC_COUNT, &sinc_maxval, &SincArgToIndex,
                                &Tsinctable};
const LookupTable j1c_table = {&J1C_MASK, &J1C_COUNT, &j1c_maxval, &J1cArgToIndex, &Tj1ctable};

namespace {

void *(*table_allocator)(std::size_t) = std::malloc;

void build_table(const LookupTable &table, double (*generator)(double)) {
  const int32_t n = *table.count;
  double *block = static_cast<double *>(table_allocator(static_cast<std::size_t>(n) * sizeof(double)));
  *table.storage = block;
  if (block == nullptr) {
    return; // never fill a block that was not granted; the kernel sees the null storage
  }
  const double scale = *table.scale;
#if ZERPINA_PARALLEL
#pragma omp parallel
  {
    int64_t start = 0;
    int64_t end = 0;
    static_block(n, omp_get_num_threads(), omp_get_thread_num(), &start, &end);
    for (int64_t i = start; i < end; ++i) {
      block[i] = generator(static_cast<double>(i) / scale);
    }
  }
#else
  for (int32_t i = 0; i < n; ++i) {
    block[i] = generator(static_cast<double>(i) / scale);
  }
#endif
}

void release_table(const LookupTable &table) {
  std::free(*table.storage);
  *table.storage = nullptr;
}

} // namespace

void set_range(const LookupTable &table, double range) {
  *table.range = range;
  *table.scale = static_cast<double>(*table.count) / range;
}

void static_block(int32_t n, int32_t nthreads, int32_t k, int64_t *start, int64_t *end) {
  if (nthreads < 1) {
    nthreads = 1;
  }
  const int32_t q = n / nthreads;
  const int64_t c = (static_cast<int64_t>(q) * nthreads != n) ? q + 1 : q;
  const int64_t s = static_cast<int64_t>(k) * c;
  const int64_t e = s + c;
  *start = s;
  *end = e < n ? e : n;
}

void set_table_allocator(void *(*alloc)(std::size_t)) {
  table_allocator = alloc != nullptr ? alloc : std::malloc;
}

void init_sintable() { build_table(sin_table, sine_generator); }
void init_sinctable() { build_table(sinc_table, sinc_generator); }
void init_j1ctable() { build_table(j1c_table, jinc_generator); }

void delete_sintable() { release_table(sin_table); }
void delete_sinctable() { release_table(sinc_table); }
void delete_j1ctable() { release_table(j1c_table); }

double table_lookup(const LookupTable &table, double t) {
  return table_lookup(*table.storage, *table.mask, *table.count, t);
}
