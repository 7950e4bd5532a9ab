// The column loops: one routine per flavour's arithmetic and per source of the jinc values, and
// an AVX2 loop beside the SSE4.1 one that forms every element with the same operations.
#include <cmath>
#include <cstdint>

#include "generators_inl.h"
#include "lookup_table.h"
#include "model_eval.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define ZERPINA_X86 1
#else
#define ZERPINA_X86 0
#endif

namespace zerpina {

namespace {

// Positions below this (with room for rounding between the call's estimate and a pixel's own
// position) never need the reduction of table_lookup.
constexpr double kDirectBound = kLargestDirectPosition * 0.999;

// The groupings of the Linux flavour.
struct LinuxArith {
  static double dx(const Call &c, double xr, int32_t j) {
    return xr - static_cast<double>(j) * c.p;
  }
  static double jinc_pos(const Call &c, double rho) { return c.jinc_pos_scale * rho; }
  static double sine_pos(const Call &c, double rho2) { return c.sine_pos_scale * rho2; }
  static double lead(double A, double cy) { return A * cy; } // (A * Cy) leads the product
  static double integrated(double lead, double, double J, double S, double cx) {
    return ((lead * J) * S) * cx;
  }
};

// The groupings of the Windows flavour.
struct WindowsArith {
  static double dx(const Call &c, double, int32_t j) {
    return c.x - (static_cast<double>(j) * c.p + c.x0);
  }
  static double jinc_pos(const Call &c, double rho) { return (rho * c.kj) * c.j1c_scale; }
  static double sine_pos(const Call &c, double rho2) { return (rho2 * c.ks) * c.sin_scale; }
  static double lead(double A, double) { return A; }
  static double integrated(double A, double cy, double J, double S, double cx) {
    return (((A * J) * S) * cy) * cx;
  }
};

#if ZERPINA_FLAVOUR_WINDOWS
using Arith = WindowsArith;
#else
using Arith = LinuxArith;
#endif

// Entry k of a table, from its storage, its generator, or the one value of a constant source.
struct Stored {
  const double *t;
  double operator()(uint32_t k) const { return t[k]; }
};
template <double (*Generator)(double)> struct Generated {
  double scale;
  double operator()(uint32_t k) const { return Generator(static_cast<double>(k) / scale); }
};
struct Constant {
  double v;
  double operator()(uint32_t) const { return v; }
};

template <bool Direct, typename Entry>
inline double read(uint32_t mask, int32_t count, double t, Entry entry) {
  return Direct ? interpolate_direct(mask, t, entry) : interpolate(mask, count, t, entry);
}

double read_sinc(const Call &c, double t) {
  switch (c.sinc) {
  case Source::kTable:
    return interpolate(SINC_MASK, SINC_MASK + 1, t, Stored{c.sinc_t});
  case Source::kDirect:
    return interpolate(SINC_MASK, SINC_MASK + 1, t, Generated<gen::sinc>{c.sinc_scale});
  case Source::kConstant:
    break;
  }
  return interpolate(SINC_MASK, SINC_MASK + 1, t, Constant{1.0});
}

// What every row of one column shares.
struct Column {
  double dy2, cy, lead, xr;
  double *col;
};

template <bool Integrated> inline Column column_start(const Call &c, int32_t i) {
  const double yi = static_cast<double>(i) * c.p + c.y0;
  const double dy = c.y - yi;
  Column k;
  k.dy2 = dy * dy;
  k.col = c.out + static_cast<int64_t>(i) * c.rows;
  k.cy = Integrated ? read_sinc(c, std::fabs(dy * c.kc) * c.sinc_scale) : 1.0;
  k.lead = Arith::lead(c.A, k.cy);
  k.xr = c.x - c.x0;
  return k;
}

// Rows [from, rows) of a column, one at a time: the whole of the scalar loop, and the last rows
// of the vector one.
template <bool Integrated, bool Direct, typename JEntry>
inline void scalar_rows(const Call &c, const Column &k, int32_t from, JEntry jentry) {
  const Stored sine{c.sin_t};
  for (int32_t j = from; j < c.rows; ++j) {
    const double dx = Arith::dx(c, k.xr, j);
    const double rho2 = dx * dx + k.dy2;
    const double rho = std::sqrt(rho2);
    const double J = read<Direct>(J1C_MASK, J1C_MASK + 1, Arith::jinc_pos(c, rho), jentry);
    const double S = read<Direct>(SIN_MASK, SIN_MASK + 1, Arith::sine_pos(c, rho2), sine);
    if (Integrated) {
      k.col[j] = Arith::integrated(k.lead, k.cy, J, S, c.cx[j]);
    } else {
      k.col[j] = (c.A * J) * S;
    }
  }
}

template <bool Integrated, bool Direct, typename JEntry>
void scalar_column(const Call &call, int32_t i, JEntry jentry) {
  const Call c = call; // as in the vector loop: no reloads after each store
  scalar_rows<Integrated, Direct>(c, column_start<Integrated>(c, i), 0, jentry);
}

template <bool Integrated, bool Direct>
void scalar_columns(const Call &c, int64_t start, int64_t end) {
  for (int64_t i = start; i < end; ++i) {
    const int32_t col = static_cast<int32_t>(i);
    switch (c.jinc) {
    case Source::kTable:
      scalar_column<Integrated, Direct>(c, col, Stored{c.j1c_t});
      break;
    case Source::kDirect:
      scalar_column<Integrated, Direct>(c, col, Generated<gen::jinc>{c.j1c_scale});
      break;
    case Source::kConstant:
      scalar_column<Integrated, Direct>(c, col, Constant{0.5});
      break;
    }
  }
}

// The two entries one pixel's jinc read takes, set in the bitmap: the position and its
// truncation exactly as the column loops form them.
inline void mark_pixel(uint64_t *bitmap, double t) {
  const uint32_t i = static_cast<uint32_t>(truncate_to_int32(t));
  const uint32_t lo = i & static_cast<uint32_t>(J1C_MASK);
  const uint32_t hi = (i + 1u) & static_cast<uint32_t>(J1C_MASK);
  bitmap[lo >> 6] |= uint64_t(1) << (lo & 63u);
  bitmap[hi >> 6] |= uint64_t(1) << (hi & 63u);
}

void mark_rows(const Call &c, const Column &k, int32_t from, uint64_t *bitmap) {
  for (int32_t j = from; j < c.rows; ++j) {
    const double dx = Arith::dx(c, k.xr, j);
    mark_pixel(bitmap, Arith::jinc_pos(c, std::sqrt(dx * dx + k.dy2)));
  }
}

void scalar_marks(const Call &c, uint64_t *bitmap, int64_t start, int64_t end) {
  for (int64_t i = start; i < end; ++i) {
    mark_rows(c, column_start<false>(c, static_cast<int32_t>(i)), 0, bitmap);
  }
}

void scalar_marked_fill(const Call &c, double *storage, int64_t word, uint64_t bits) {
  for (; bits != 0; bits &= bits - 1) {
    const int64_t k = word * 64 + __builtin_ctzll(bits);
    storage[k] = gen::jinc(static_cast<double>(k) / c.j1c_scale);
  }
}

#if ZERPINA_X86
#define ZERPINA_AVX2 __attribute__((target("avx2")))

// Four rows at once, the operations of the scalar loop lane by lane: products and sums in the
// same order, sqrt, truncation to int32 (INT32_MIN for NaN and overflow), masked indices.
template <typename Entries>
ZERPINA_AVX2 inline __m256d interpolate4(__m128i mask, __m256d pos, Entries entries) {
  const __m128i i = _mm256_cvttpd_epi32(pos);
  const __m256d lo = entries(_mm_and_si128(i, mask));
  const __m256d hi = entries(_mm_and_si128(_mm_add_epi32(i, _mm_set1_epi32(1)), mask));
  const __m256d di = _mm256_cvtepi32_pd(i);
  const __m256d dj = _mm256_add_pd(di, _mm256_set1_pd(1.0));
  return _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(dj, pos), lo),
                       _mm256_mul_pd(_mm256_sub_pd(pos, di), hi));
}

struct Avx2Read {
  // Four loads rather than a gather instruction: measured faster on the processors here, where
  // the tables do not fit the core's own cache and the loads wait on the next level.
  ZERPINA_AVX2 static __m256d gather(const double *t, __m128i k) {
    const __m128d a =
        _mm_loadh_pd(_mm_load_sd(t + _mm_extract_epi32(k, 0)), t + _mm_extract_epi32(k, 1));
    const __m128d b =
        _mm_loadh_pd(_mm_load_sd(t + _mm_extract_epi32(k, 2)), t + _mm_extract_epi32(k, 3));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
  }
  struct Gathered {
    const double *t;
    ZERPINA_AVX2 __m256d operator()(__m128i k) const { return gather(t, k); }
  };
  ZERPINA_AVX2 static __m256d at(const double *t, __m128i mask, __m256d pos) {
    return interpolate4(mask, pos, Gathered{t});
  }
};

struct LinuxAvx2 {
  ZERPINA_AVX2 static __m256d dx(const Call &c, __m256d xr, __m256d j) {
    return _mm256_sub_pd(xr, _mm256_mul_pd(j, _mm256_set1_pd(c.p)));
  }
  ZERPINA_AVX2 static __m256d jinc_pos(const Call &c, __m256d rho) {
    return _mm256_mul_pd(_mm256_set1_pd(c.jinc_pos_scale), rho);
  }
  ZERPINA_AVX2 static __m256d sine_pos(const Call &c, __m256d rho2) {
    return _mm256_mul_pd(_mm256_set1_pd(c.sine_pos_scale), rho2);
  }
  ZERPINA_AVX2 static __m256d integrated(__m256d lead, __m256d, __m256d J, __m256d S, __m256d cx) {
    return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(lead, J), S), cx);
  }
};

struct WindowsAvx2 {
  ZERPINA_AVX2 static __m256d dx(const Call &c, __m256d, __m256d j) {
    return _mm256_sub_pd(_mm256_set1_pd(c.x), _mm256_add_pd(_mm256_mul_pd(j, _mm256_set1_pd(c.p)),
                                                            _mm256_set1_pd(c.x0)));
  }
  ZERPINA_AVX2 static __m256d jinc_pos(const Call &c, __m256d rho) {
    return _mm256_mul_pd(_mm256_mul_pd(rho, _mm256_set1_pd(c.kj)), _mm256_set1_pd(c.j1c_scale));
  }
  ZERPINA_AVX2 static __m256d sine_pos(const Call &c, __m256d rho2) {
    return _mm256_mul_pd(_mm256_mul_pd(rho2, _mm256_set1_pd(c.ks)), _mm256_set1_pd(c.sin_scale));
  }
  ZERPINA_AVX2 static __m256d integrated(__m256d A, __m256d cy, __m256d J, __m256d S, __m256d cx) {
    return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(A, J), S), cy), cx);
  }
};

#if ZERPINA_FLAVOUR_WINDOWS
using ArithAvx2 = WindowsAvx2;
#else
using ArithAvx2 = LinuxAvx2;
#endif

// Jinc values at the entries of four positions, computed where the storage is not filled: the
// rational form lane by lane, the asymptotic form (x >= 8, rare in small images) in scalar code.
struct Avx2Jinc {
  // The jinc where every lane is at or beyond 8: the asymptotic form lane by lane around the C
  // library's sine and cosine, which stay scalar calls. Out of line, so that the rational form
  // stays inline in the loops of small images, which never come here.
  ZERPINA_AVX2 __attribute__((noinline)) static __m256d avx2_far_form(__m256d x) {
    const __m256d y = _mm256_div_pd(_mm256_set1_pd(8.0), x);
    const __m256d z = _mm256_mul_pd(y, y);
    alignas(32) double phi[4];
    _mm256_store_pd(phi, _mm256_sub_pd(x, _mm256_set1_pd(2.356194491)));
    alignas(32) double cs[4];
    alignas(32) double sn[4];
    for (int l = 0; l < 4; ++l) {
      cs[l] = std::cos(phi[l]);
      sn[l] = std::sin(phi[l]);
    }
    const __m256d s = _mm256_sqrt_pd(_mm256_div_pd(_mm256_set1_pd(0.636619772), x));
    __m256d P1 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(-2.40337019e-07), z),
                               _mm256_set1_pd(2.457520174e-06));
    P1 = _mm256_add_pd(_mm256_mul_pd(P1, z), _mm256_set1_pd(-3.516396496e-05));
    P1 = _mm256_add_pd(_mm256_mul_pd(P1, z), _mm256_set1_pd(0.00183105));
    P1 = _mm256_add_pd(_mm256_mul_pd(P1, z), _mm256_set1_pd(1.0));
    __m256d Q1 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1.05787412e-07), z),
                               _mm256_set1_pd(-8.8228987e-07));
    Q1 = _mm256_add_pd(_mm256_mul_pd(Q1, z), _mm256_set1_pd(8.449199096e-06));
    Q1 = _mm256_add_pd(_mm256_mul_pd(Q1, z), _mm256_set1_pd(-0.0002002690873));
    Q1 = _mm256_add_pd(_mm256_mul_pd(Q1, z), _mm256_set1_pd(0.04687499995));
    const __m256d j1 = _mm256_mul_pd(
        _mm256_sub_pd(_mm256_mul_pd(P1, _mm256_load_pd(cs)),
                      _mm256_mul_pd(Q1, _mm256_mul_pd(y, _mm256_load_pd(sn)))),
        s);
    return _mm256_div_pd(j1, x);
  }

  ZERPINA_AVX2 static __m256d avx2_entries(__m128i k, double scale) {
    const __m256d u = _mm256_div_pd(_mm256_cvtepi32_pd(k), _mm256_set1_pd(scale));
    const int far = _mm256_movemask_pd(_mm256_cmp_pd(u, _mm256_set1_pd(8.0), _CMP_GE_OQ));
    if (far == 0xF) {
      return avx2_far_form(u);
    }
    const __m256d w = _mm256_mul_pd(u, u);
    __m256d P =
        _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(-30.16036606), w), _mm256_set1_pd(15704.4826));
    P = _mm256_add_pd(_mm256_mul_pd(P, w), _mm256_set1_pd(-2972611.439));
    P = _mm256_add_pd(_mm256_mul_pd(P, w), _mm256_set1_pd(242396853.1));
    P = _mm256_add_pd(_mm256_mul_pd(P, w), _mm256_set1_pd(-7895059235.0));
    P = _mm256_add_pd(_mm256_mul_pd(P, w), _mm256_set1_pd(72362614232.0));
    const __m256d numerator = _mm256_mul_pd(P, u);
    __m256d Q = _mm256_add_pd(w, _mm256_set1_pd(376.9991397));
    Q = _mm256_add_pd(_mm256_mul_pd(Q, w), _mm256_set1_pd(99447.43394));
    Q = _mm256_add_pd(_mm256_mul_pd(Q, w), _mm256_set1_pd(18583304.74));
    Q = _mm256_add_pd(_mm256_mul_pd(Q, w), _mm256_set1_pd(2300535178.0));
    Q = _mm256_add_pd(_mm256_mul_pd(w, Q), _mm256_set1_pd(144725228442.0));
    __m256d v = _mm256_div_pd(_mm256_div_pd(numerator, Q), u);
    // The few lanes at or beyond 8 take the asymptotic form; u is never NaN here (k is a masked
    // index).
    if (far != 0) {
      alignas(32) double lanes[4];
      alignas(32) double us[4];
      _mm256_store_pd(lanes, v);
      _mm256_store_pd(us, u);
      for (int l = 0; l < 4; ++l) {
        if ((far >> l) & 1) {
          lanes[l] = gen::asymptotic_j1(us[l]) / us[l];
        }
      }
      v = _mm256_load_pd(lanes);
    }
    // At and below 1e-12 (only entry 0 here, u >= 0) the jinc is 0.5 in both flavours.
    const __m256d small = _mm256_cmp_pd(u, _mm256_set1_pd(1e-12), _CMP_LT_OQ);
    return _mm256_blendv_pd(v, _mm256_set1_pd(0.5), small);
  }

  struct OnDemand {
    double scale;
    ZERPINA_AVX2 __m256d operator()(__m128i k) const { return avx2_entries(k, scale); }
  };
  ZERPINA_AVX2 static __m256d at(double scale, __m128i mask, __m256d pos) {
    return interpolate4(mask, pos, OnDemand{scale});
  }
};

template <bool Integrated, bool OnDemand>
ZERPINA_AVX2 void avx2_column(const Call &call, int32_t i) {
  // A copy the stores to the image cannot alias, so its fields stay in registers.
  const Call c = call;
  const Column k = column_start<Integrated>(c, i);
  const __m256d v_dy2 = _mm256_set1_pd(k.dy2);
  const __m256d v_xr = _mm256_set1_pd(k.xr);
  const __m256d v_A = _mm256_set1_pd(c.A);
  const __m256d v_lead = _mm256_set1_pd(k.lead);
  const __m256d v_cy = _mm256_set1_pd(k.cy);
  const __m128i jmask = _mm_set1_epi32(J1C_MASK);
  const __m128i smask = _mm_set1_epi32(SIN_MASK);
  __m256d v_j = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
  const __m256d four = _mm256_set1_pd(4.0);
  int32_t j = 0;
  for (; j + 4 <= c.rows; j += 4) {
    const __m256d dx = ArithAvx2::dx(c, v_xr, v_j);
    const __m256d rho2 = _mm256_add_pd(_mm256_mul_pd(dx, dx), v_dy2);
    const __m256d rho = _mm256_sqrt_pd(rho2);
    const __m256d J = OnDemand ? Avx2Jinc::at(c.j1c_scale, jmask, ArithAvx2::jinc_pos(c, rho))
                               : Avx2Read::at(c.j1c_t, jmask, ArithAvx2::jinc_pos(c, rho));
    const __m256d S = Avx2Read::at(c.sin_t, smask, ArithAvx2::sine_pos(c, rho2));
    __m256d v;
    if (Integrated) {
      v = ArithAvx2::integrated(v_lead, v_cy, J, S, _mm256_loadu_pd(c.cx + j));
    } else {
      v = _mm256_mul_pd(_mm256_mul_pd(v_A, J), S);
    }
    _mm256_storeu_pd(k.col + j, v);
    v_j = _mm256_add_pd(v_j, four);
  }
  // The last rows in scalar code, with the same operations.
  if (OnDemand) {
    scalar_rows<Integrated, true>(c, k, j, Generated<gen::jinc>{c.j1c_scale});
  } else {
    scalar_rows<Integrated, true>(c, k, j, Stored{c.j1c_t});
  }
}

ZERPINA_AVX2 void avx2_fill_jinc(double *block, double scale, int64_t start, int64_t end) {
  int64_t i = start;
  for (; i + 4 <= end; i += 4) {
    const int32_t k = static_cast<int32_t>(i);
    _mm256_storeu_pd(block + i,
                     Avx2Jinc::avx2_entries(_mm_set_epi32(k + 3, k + 2, k + 1, k), scale));
  }
  for (; i < end; ++i) {
    block[i] = gen::jinc(static_cast<double>(i) / scale);
  }
}

// The jinc positions of four rows at once, each pixel's two entries then marked one by one.
ZERPINA_AVX2 void avx2_marks(const Call &call, uint64_t *bitmap, int64_t start, int64_t end) {
  const Call c = call;
  for (int64_t i = start; i < end; ++i) {
    const Column k = column_start<false>(c, static_cast<int32_t>(i));
    const __m256d v_dy2 = _mm256_set1_pd(k.dy2);
    const __m256d v_xr = _mm256_set1_pd(k.xr);
    __m256d v_j = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    int32_t j = 0;
    for (; j + 4 <= c.rows; j += 4) {
      const __m256d dx = ArithAvx2::dx(c, v_xr, v_j);
      const __m256d rho = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), v_dy2));
      alignas(32) double t[4];
      _mm256_store_pd(t, ArithAvx2::jinc_pos(c, rho));
      for (double tl : t) {
        mark_pixel(bitmap, tl);
      }
      v_j = _mm256_add_pd(v_j, _mm256_set1_pd(4.0));
    }
    mark_rows(c, k, j, bitmap);
  }
}

// The first entry whose argument is at or beyond 8, where the asymptotic form begins.
int64_t first_far_entry(double scale) {
  const double guess = std::ceil(8.0 * scale);
  int64_t k = guess < static_cast<double>(J1C_MASK) + 1.0 ? static_cast<int64_t>(guess)
                                                         : int64_t(J1C_MASK) + 1;
  while (k > 0 && static_cast<double>(k - 1) / scale >= 8.0) {
    --k;
  }
  while (k <= J1C_MASK && static_cast<double>(k) / scale < 8.0) {
    ++k;
  }
  return k;
}

// Marked entries four at a time, those of the rational form and those of the asymptotic form
// gathered apart so that each group of four takes one form; the last few in scalar code.
ZERPINA_AVX2 void avx2_marked_fill(const Call &c, double *storage, int64_t start, int64_t end,
                                   int32_t nthreads) {
  const int64_t far = first_far_entry(c.j1c_scale);
  alignas(16) int32_t k[2][4];
  int n[2] = {0, 0};
  for (int64_t w = start; w < end; ++w) {
    uint64_t bits = 0;
    for (int32_t t = 0; t < nthreads; ++t) {
      bits |= c.marks[t * kMarkWords + w];
    }
    for (; bits != 0; bits &= bits - 1) {
      const int64_t e = w * 64 + __builtin_ctzll(bits);
      const int g = e >= far ? 1 : 0;
      k[g][n[g]++] = static_cast<int32_t>(e);
      if (n[g] == 4) {
        const __m128i k4 = _mm_load_si128(reinterpret_cast<const __m128i *>(k[g]));
        alignas(32) double v[4];
        _mm256_store_pd(v, Avx2Jinc::avx2_entries(k4, c.j1c_scale));
        for (int l = 0; l < 4; ++l) {
          storage[k[g][l]] = v[l];
        }
        n[g] = 0;
      }
    }
  }
  for (int g = 0; g < 2; ++g) {
    for (int l = 0; l < n[g]; ++l) {
      storage[k[g][l]] = gen::jinc(static_cast<double>(k[g][l]) / c.j1c_scale);
    }
  }
}

template <bool Integrated, bool OnDemand>
void avx2_columns(const Call &c, int64_t start, int64_t end) {
  for (int64_t i = start; i < end; ++i) {
    avx2_column<Integrated, OnDemand>(c, static_cast<int32_t>(i));
  }
}
#endif

VectorLoop g_loop = VectorLoop::kBest;

} // namespace

bool avx2_available() {
#if ZERPINA_X86
  // A read of the processor model that libgcc fills at load: cheap, and no guarded static.
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

void set_vector_loop(VectorLoop loop) { g_loop = loop; }

void prepare_call(Call &c, const ModelTables &tables, const LookupTable &j1c) {
  c.sin_t = tables.sin.storage;
  c.j1c_t = j1c.storage;
  c.sinc_t = tables.sinc.storage;
  c.cx = tables.row_factors;
  c.sin_scale = tables.sin.scale;
  c.j1c_scale = c.jinc == Source::kConstant ? 0.0 : j1c.scale;
  c.sinc_scale = c.sinc == Source::kConstant ? 0.0 : tables.sinc.scale;
  c.jinc_pos_scale = c.j1c_scale * c.kj;
  c.sine_pos_scale = c.sin_scale * c.ks;
  // The farthest pixel has the largest positions; a NaN anywhere fails the test.
  const double xr = c.x - c.x0;
  const double dx_first = Arith::dx(c, xr, 0);
  const double dx_last = Arith::dx(c, xr, c.rows - 1);
  const double dy_first = c.y - c.y0;
  const double dy_last = c.y - (static_cast<double>(c.cols - 1) * c.p + c.y0);
  const double dx2 = std::fmax(dx_first * dx_first, dx_last * dx_last);
  const double dy2 = std::fmax(dy_first * dy_first, dy_last * dy_last);
  const double rho2 = dx2 + dy2;
  c.direct_positions = Arith::jinc_pos(c, std::sqrt(rho2)) < kDirectBound &&
                       Arith::sine_pos(c, rho2) < kDirectBound && !std::isnan(rho2);
}

void fill_jinc_entries(double *block, double scale, int64_t start, int64_t end) {
#if ZERPINA_X86
  // The vector form assumes what a fill by a fitted range has: a finite, positive scale.
  if (g_loop == VectorLoop::kBest && scale > 0.0 && scale < HUGE_VAL && avx2_available()) {
    avx2_fill_jinc(block, scale, start, end);
    return;
  }
#endif
  for (int64_t i = start; i < end; ++i) {
    block[i] = gen::jinc(static_cast<double>(i) / scale);
  }
}

void mark_jinc_entries(const Call &c, uint64_t *bitmap, int64_t start, int64_t end) {
#if ZERPINA_X86
  if (g_loop == VectorLoop::kBest && avx2_available()) {
    avx2_marks(c, bitmap, start, end);
    return;
  }
#endif
  scalar_marks(c, bitmap, start, end);
}

void fill_marked_jinc(const Call &c, double *storage, int32_t nthreads, int64_t start,
                      int64_t end) {
#if ZERPINA_X86
  // As for a whole fill: the vector form needs a finite, positive scale.
  if (g_loop == VectorLoop::kBest && c.j1c_scale > 0.0 && c.j1c_scale < HUGE_VAL &&
      avx2_available()) {
    avx2_marked_fill(c, storage, start, end, nthreads);
    return;
  }
#endif
  for (int64_t w = start; w < end; ++w) {
    uint64_t bits = 0;
    for (int32_t t = 0; t < nthreads; ++t) {
      bits |= c.marks[t * kMarkWords + w];
    }
    scalar_marked_fill(c, storage, w, bits);
  }
}

void fill_row_factors(const Call &c, int64_t start, int64_t end) {
  const double xr = c.x - c.x0;
  for (int64_t j = start; j < end; ++j) {
    const double dx = Arith::dx(c, xr, static_cast<int32_t>(j));
    c.cx[j] = read_sinc(c, std::fabs(c.kc * dx) * c.sinc_scale);
  }
}

void evaluate_columns(const Call &c, int64_t start, int64_t end) {
#if ZERPINA_X86
  if (g_loop == VectorLoop::kBest && c.direct_positions && c.jinc != Source::kConstant &&
      avx2_available()) {
    const bool generated = c.jinc == Source::kDirect;
    if (c.integrated) {
      generated ? avx2_columns<true, true>(c, start, end)
                : avx2_columns<true, false>(c, start, end);
    } else {
      generated ? avx2_columns<false, true>(c, start, end)
                : avx2_columns<false, false>(c, start, end);
    }
    return;
  }
#endif
  if (c.direct_positions) {
    c.integrated ? scalar_columns<true, true>(c, start, end)
                 : scalar_columns<false, true>(c, start, end);
  } else {
    c.integrated ? scalar_columns<true, false>(c, start, end)
                 : scalar_columns<false, false>(c, start, end);
  }
}

} // namespace zerpina
