// The four-lane helpers that the AVX2 column loops share (the model's derivatives, the opaque
// disc's columns): arithmetic by name, and a sine table's node pairs read at four indices.
#ifndef ZERPINA_CORE_AVX2_LANES_H
#define ZERPINA_CORE_AVX2_LANES_H

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

namespace zerpina {
namespace avx2 {

#define ZERPINA_AVX2 __attribute__((target("avx2")))

ZERPINA_AVX2 inline __m256d mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
ZERPINA_AVX2 inline __m256d add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
ZERPINA_AVX2 inline __m256d sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
ZERPINA_AVX2 inline __m256d set1(double a) { return _mm256_set1_pd(a); }

// The node pairs of a table of (first, second) pairs at four indices: the firsts in lo, the
// seconds in hi.
ZERPINA_AVX2 inline void node_pairs(const double *table, __m128i k, __m256d *lo, __m256d *hi) {
  const __m128d p0 = _mm_loadu_pd(table + 2 * _mm_cvtsi128_si32(k));
  const __m128d p1 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(k, 1));
  const __m128d p2 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(k, 2));
  const __m128d p3 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(k, 3));
  const __m256d a = _mm256_set_m128d(p2, p0);
  const __m256d b = _mm256_set_m128d(p3, p1);
  *lo = _mm256_unpacklo_pd(a, b);
  *hi = _mm256_unpackhi_pd(a, b);
}

} // namespace avx2
} // namespace zerpina

#endif

#endif
