// compute_model_jacobian: the image from compute_model and its x, y, z, r derivatives in one pass.
//
// With u = kj rho, v = kc |d|, phi = ks rho^2, the image is A jinc(u) sin(phi) [sinc(vx) sinc(vy)].
// Its derivatives need jinc, q(u) = J2(u)/u^2 (jinc' = -u q), sin and cos of phi, and beside
// each sinc t(v) = sinc'(v)/v; all are even and smooth, so none needs a sign or a limit on the
// axis. jinc and q come from a table fitted to the call's range of u and read by cubic Hermite
// interpolation (it also stores the slopes, q' = -u J3/u^3), which is accurate to 1e-10 with 32
// entries per unit of u, so a call fills only the few hundred entries its image reads; sin and
// cos come from 1024 nodes of one period kept for the module's life and the angle sum with a short
// Taylor series between them (accurate to about 1e-16); sinc and t are evaluated once for every
// row and every column.
#include "jacobian.h"
#include "avx2_lanes.h"
#include "bessel_ratios.h"
#include "jacobian_tables.h"
#include "lookup_table.h"
#include "model_sums.h"
#include "parallel.h"
#include "seams.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define JAC_X86 1
#else
#define JAC_X86 0
#endif

namespace zerpina {

namespace {

using ratios::bessel_ratios;
using ratios::Ratios;

// Node k holds sin and cos of k / kSineScale side by side (one read gives both).
inline void sin_cos_lookup(const double *nodes, double t, double *s, double *c) {
  if (!(std::fabs(t) < 2147483648.0)) {
    t = std::fmod(t, static_cast<double>(kSineCount)); // exact: whole periods
  }
  const int32_t i = truncate_to_int32(t);
  const double d = (t - static_cast<double>(i)) * kSineStep;
  const double w = d * d;
  const double sd = d - (d * w) * (kSin3 - w * kSin5);
  const double cd = 1.0 - w * (kCos2 - w * kCos4);
  const double *n = nodes + 2 * (static_cast<uint32_t>(i) & kSineMask);
  *s = n[0] * cd + n[1] * sd;
  *c = n[1] * cd - n[0] * sd;
}

// Everything the column loop reads.
struct Evaluation {
  double xr, yr, p;
  double A, Az, kj, kj2, akj, ks, kc2;
  double sine_pos;     // (kSineScale * ks)
  double radial_pos;   // akj * radial scale
  double radial_k0;    // node of interval 0
  int32_t radial_last; // last interval
  int32_t rows, cols;
  int64_t n;
  const double *sine;
  const double *radial;
  const double *row_c, *row_t, *col_c, *col_t;
  double *jac;
};

// jinc and q at position t of the radial table (intervals up to last), by its cubics: cubic
// Hermite interpolation between the nodes.
inline void radial_lookup(const double *table, int32_t last, double t, double *jinc, double *q) {
  int32_t i = truncate_to_int32(t); // NaN gives INT32_MIN: clamped below
  i = i < 0 ? 0 : (i > last ? last : i);
  const double s = t - static_cast<double>(i);
  const double *c = table + static_cast<int64_t>(i) * kRadialStride;
  *jinc = ((c[6] * s + c[4]) * s + c[2]) * s + c[0];
  *q = ((c[7] * s + c[5]) * s + c[3]) * s + c[1];
}

// Where the column loops put each pixel's four derivatives (and g, the image they are the
// derivatives of): stored as the Jacobian's columns.
struct StoreSink4;
struct StoreSink {
  using Four = StoreSink4;
  double *jac;
  int64_t n;
  double *image; // g where wanted, else null
  void put(int64_t at, int32_t, double vx, double vy, double vz, double vr, double g) const {
    jac[at] = vx;
    jac[at + n] = vy;
    jac[at + 2 * n] = vz;
    jac[at + 3 * n] = vr;
    if (image != nullptr) {
      image[at] = g;
    }
  }
};

// Sums for the normal equations instead: with e = (c + a g) - data, the products of the
// derivatives with each other, with e, g and 1, and g g, g, g e, e and e e, each in four lanes
// (pixel j of a column in lane j mod 4, the vector loop's lanes), over the pixels whose data are
// finite; a pixel with missing data adds +0 to every sum.
struct SumSink4;
struct SumSink {
  using Four = SumSink4;
  alignas(32) double acc[kSumTerms][4] = {};
  const double *data;
  double a, c;
  double *image; // g where wanted, else null
  int64_t count = 0;
  bool linear;

  void put(int64_t at, int32_t j, double vx, double vy, double vz, double vr, double g) {
    const double d = data[at];
    const bool ok = std::fabs(d) <= std::numeric_limits<double>::max();
    const double e = (c + a * g) - d;
    const double v[4] = {vx, vy, vz, vr};
    double(*lane)[4] = acc;
    const int l = j & 3;
    int t = 0;
    for (int k = 0; k < 4; ++k) {
      for (int m = k; m < 4; ++m) {
        lane[t++][l] += ok ? v[k] * v[m] : 0.0;
      }
    }
    for (int k = 0; k < 4; ++k) {
      lane[t++][l] += ok ? v[k] * e : 0.0;
    }
    lane[t++][l] += ok ? e * e : 0.0;
    if (linear) {
      for (int k = 0; k < 4; ++k) {
        lane[t++][l] += ok ? v[k] * g : 0.0;
      }
      for (int k = 0; k < 4; ++k) {
        lane[t++][l] += ok ? v[k] : 0.0;
      }
      lane[t++][l] += ok ? g * g : 0.0;
      lane[t++][l] += ok ? g : 0.0;
      lane[t++][l] += ok ? g * e : 0.0;
      lane[t++][l] += ok ? e : 0.0;
    }
    count += ok ? 1 : 0;
    if (image != nullptr) {
      image[at] = g;
    }
  }

  double total(int t) const { return (acc[t][0] + acc[t][1]) + (acc[t][2] + acc[t][3]); }

  // A sink of these terms, its sums at zero.
  static SumSink of(const double *data, double a, double c, double *image, bool linear) {
    SumSink s;
    s.data = data;
    s.a = a;
    s.c = c;
    s.image = image;
    s.linear = linear;
    return s;
  }
  // A sink of the same terms, data and image, its sums at zero.
  SumSink fresh() const { return of(data, a, c, image, linear); }
};

// Rows [j0, rows) of column i, one at a time.
template <bool Integrated, bool Table, class Sink>
void evaluate_rows(const Evaluation &e, int32_t i, int32_t j0, Sink &sink) {
  // Locals, so that the stores below cannot be taken to change them.
  const double xr = e.xr, p = e.p, A = e.A, Az = e.Az, kj = e.kj, kj2 = e.kj2, akj = e.akj;
  const double ks = e.ks, kc2 = e.kc2, sine_pos = e.sine_pos, radial_pos = e.radial_pos;
  const double radial_k0 = e.radial_k0;
  const int32_t radial_last = e.radial_last;
  const int32_t rows = e.rows;
  const double *const sine = e.sine;
  const double *const radial = e.radial;
  const double *const row_c = e.row_c;
  const double *const row_t = e.row_t;
  const double dy = e.yr - static_cast<double>(i) * p;
  const double dy2 = dy * dy;
  const int64_t offset = static_cast<int64_t>(i) * rows;
  const double cy = Integrated ? e.col_c[i] : 1.0;
  const double ty = Integrated ? e.col_t[i] * kc2 : 0.0;
  for (int32_t j = j0; j < rows; ++j) {
    const double dx = xr - static_cast<double>(j) * p;
    const double rho2 = dx * dx + dy2;
    const double rho = std::sqrt(rho2);
    double J;
    double Q;
    if (Table) {
      radial_lookup(radial, radial_last, radial_pos * rho - radial_k0, &J, &Q);
    } else {
      const Ratios r = bessel_ratios<false>(akj * rho);
      J = r.jinc;
      Q = r.q;
    }
    double S;
    double C;
    sin_cos_lookup(sine, sine_pos * rho2, &S, &C);
    const double JS = J * S;
    const double R = ks * J * C;  // d(J S)/d(rho^2) = R - P/2 ...
    const double P = kj2 * Q * S; // ... and d(J S)/dx = dx (2R - P)
    const double M = 2.0 * R - P;
    if (Integrated) {
      const double cx = row_c[j];
      const double tx = row_t[j] * kc2;
      const double cxy = cx * cy;
      sink.put(offset + j, j, A * cy * dx * (M * cx + JS * tx), A * cx * dy * (M * cy + JS * ty),
               -Az * (cxy * (JS + rho2 * (R - P)) + JS * (tx * (dx * dx) * cy + cx * ty * dy2)),
               kj * cxy * (JS - 0.5 * rho2 * P), (A * cxy) * JS);
    } else {
      sink.put(offset + j, j, A * dx * M, A * dy * M, -Az * (JS + rho2 * (R - P)),
               kj * (JS - 0.5 * rho2 * P), A * JS);
    }
  }
}

#if JAC_X86
#define JAC_AVX2 __attribute__((target("avx2")))

// Four rows at once with the operations of evaluate_rows lane by lane (same products and sums in
// the same order, sqrt, truncation, clamping and masking), so both give the same bits.

using avx2::add;
using avx2::mul;
using avx2::node_pairs;
using avx2::set1;
using avx2::sub;

// jinc and q of two lanes, [jinc, q] of the lane at x then of the lane at y, s their offsets
// ([s_x, s_x, s_y, s_y]).
JAC_AVX2 inline __m256d cubic_pair(const double *x, const double *y, __m256d s) {
  const __m256d x01 = _mm256_loadu_pd(x), x23 = _mm256_loadu_pd(x + 4);
  const __m256d y01 = _mm256_loadu_pd(y), y23 = _mm256_loadu_pd(y + 4);
  const __m256d c0 = _mm256_permute2f128_pd(x01, y01, 0x20);
  const __m256d c1 = _mm256_permute2f128_pd(x01, y01, 0x31);
  const __m256d c2 = _mm256_permute2f128_pd(x23, y23, 0x20);
  const __m256d c3 = _mm256_permute2f128_pd(x23, y23, 0x31);
  return add(mul(add(mul(add(mul(c3, s), c2), s), c1), s), c0);
}

// The rows that fit in whole groups of four, then the rest one at a time. Only for a table
// column whose sine positions all stay below 2^31 (no reduction needed).
// The derivatives of four rows stored as the Jacobian's columns.
struct StoreSink4 {
  StoreSink &sink;
  explicit StoreSink4(StoreSink &s) : sink(s) {}
  void done() {}
  JAC_AVX2 __attribute__((always_inline)) void put(int64_t at, __m256d vx, __m256d vy, __m256d vz,
                                                   __m256d vr, __m256d gv) {
    _mm256_storeu_pd(sink.jac + at, vx);
    _mm256_storeu_pd(sink.jac + at + sink.n, vy);
    _mm256_storeu_pd(sink.jac + at + 2 * sink.n, vz);
    _mm256_storeu_pd(sink.jac + at + 3 * sink.n, vr);
    if (sink.image != nullptr) {
      _mm256_storeu_pd(sink.image + at, gv);
    }
  }
};

// Four rows' terms added lane by lane with the scalar sink's products and sums, in registers
// for the length of a column.
struct SumSink4 {
  SumSink &sink;
  __m256d acc[kSumTerms];
  int64_t count = 0;
  JAC_AVX2 __attribute__((always_inline)) explicit SumSink4(SumSink &s) : sink(s) {
    for (int t = 0; t < kSumTerms; ++t) {
      acc[t] = _mm256_load_pd(sink.acc[t]);
    }
  }
  JAC_AVX2 __attribute__((always_inline)) void done() {
    for (int t = 0; t < kSumTerms; ++t) {
      _mm256_store_pd(sink.acc[t], acc[t]);
    }
    sink.count += count;
  }
  JAC_AVX2 __attribute__((always_inline)) void put(int64_t at, __m256d vx, __m256d vy, __m256d vz,
                                                   __m256d vr, __m256d gv) {
    const __m256d d = _mm256_loadu_pd(sink.data + at);
    const __m256d magnitude = _mm256_andnot_pd(set1(-0.0), d);
    const __m256d ok =
        _mm256_cmp_pd(magnitude, set1(std::numeric_limits<double>::max()), _CMP_LE_OQ);
    // A missing pixel's factors become +0, so each of its terms is +0 as in the scalar sink.
    const __m256d e = _mm256_and_pd(ok, sub(add(set1(sink.c), mul(set1(sink.a), gv)), d));
    const __m256d g = _mm256_and_pd(ok, gv);
    const __m256d v[4] = {_mm256_and_pd(ok, vx), _mm256_and_pd(ok, vy), _mm256_and_pd(ok, vz),
                          _mm256_and_pd(ok, vr)};
    int t = 0;
    for (int k = 0; k < 4; ++k) {
      for (int m = k; m < 4; ++m) {
        acc[t] = add(acc[t], mul(v[k], v[m]));
        ++t;
      }
    }
    for (int k = 0; k < 4; ++k) {
      acc[t] = add(acc[t], mul(v[k], e));
      ++t;
    }
    acc[t] = add(acc[t], mul(e, e));
    ++t;
    if (sink.linear) {
      for (int k = 0; k < 4; ++k) {
        acc[t] = add(acc[t], mul(v[k], g));
        ++t;
      }
      for (int k = 0; k < 4; ++k) {
        acc[t] = add(acc[t], v[k]);
        ++t;
      }
      acc[t] = add(acc[t], mul(g, g));
      ++t;
      acc[t] = add(acc[t], g);
      ++t;
      acc[t] = add(acc[t], mul(g, e));
      ++t;
      acc[t] = add(acc[t], e);
    }
    count += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(ok)));
    if (sink.image != nullptr) {
      _mm256_storeu_pd(sink.image + at, gv);
    }
  }
};

template <bool Integrated, class Sink>
JAC_AVX2 void evaluate_column_avx2(const Evaluation &e, int32_t i, Sink &sink) {
  const int32_t rows = e.rows;
  const int32_t groups = rows / 4;
  const __m256d xr = set1(e.xr), p = set1(e.p), A = set1(e.A), negAz = set1(-e.Az);
  const __m256d kj = set1(e.kj), kj2 = set1(e.kj2), ks = set1(e.ks), kc2 = set1(e.kc2);
  const __m256d sine_pos = set1(e.sine_pos), radial_pos = set1(e.radial_pos);
  const __m256d radial_k0 = set1(e.radial_k0), one = set1(1.0), two = set1(2.0);
  const __m256d half = set1(0.5);
  const __m128i last = _mm_set1_epi32(e.radial_last), zero = _mm_setzero_si128();
  const __m128i mask = _mm_set1_epi32(static_cast<int32_t>(kSineMask));
  const __m256d step = set1(kSineStep), sin3 = set1(kSin3), sin5 = set1(kSin5);
  const __m256d cos2 = set1(kCos2), cos4 = set1(kCos4);
  const double *radial = e.radial;
  const double *sine = e.sine;
  const double dys = e.yr - static_cast<double>(i) * e.p;
  const __m256d dy = set1(dys);
  const __m256d dy2 = set1(dys * dys);
  const int64_t offset = static_cast<int64_t>(i) * rows;
  const __m256d cy = set1(Integrated ? e.col_c[i] : 1.0);
  const __m256d ty = set1(Integrated ? e.col_t[i] * e.kc2 : 0.0);
  typename Sink::Four four(sink);
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t j = 4 * g;
    const __m256d jd = _mm256_set_pd(j + 3.0, j + 2.0, j + 1.0, static_cast<double>(j));
    const __m256d dx = sub(xr, mul(jd, p));
    const __m256d rho2 = add(mul(dx, dx), dy2);
    const __m256d rho = _mm256_sqrt_pd(rho2);
    // Radial table.
    const __m256d t = sub(mul(radial_pos, rho), radial_k0);
    __m128i k = _mm256_cvttpd_epi32(t);
    k = _mm_min_epi32(_mm_max_epi32(k, zero), last);
    const __m256d s = sub(t, _mm256_cvtepi32_pd(k));
    // Lanes 0 and 2 in one register, 1 and 3 in another: each holds two lanes' jinc and q.
    const double *c0 = radial + kRadialStride * static_cast<int64_t>(_mm_cvtsi128_si32(k));
    const double *c1 = radial + kRadialStride * static_cast<int64_t>(_mm_extract_epi32(k, 1));
    const double *c2 = radial + kRadialStride * static_cast<int64_t>(_mm_extract_epi32(k, 2));
    const double *c3 = radial + kRadialStride * static_cast<int64_t>(_mm_extract_epi32(k, 3));
    const __m256d sA = _mm256_unpacklo_pd(s, s);
    const __m256d sB = _mm256_unpackhi_pd(s, s);
    const __m256d VA = cubic_pair(c0, c2, sA);
    const __m256d VB = cubic_pair(c1, c3, sB);
    const __m256d J = _mm256_unpacklo_pd(VA, VB);
    const __m256d Q = _mm256_unpackhi_pd(VA, VB);
    // Sine and cosine.
    const __m256d ts = mul(sine_pos, rho2);
    const __m128i ki = _mm256_cvttpd_epi32(ts);
    const __m256d d = mul(sub(ts, _mm256_cvtepi32_pd(ki)), step);
    const __m256d w = mul(d, d);
    const __m256d sd = sub(d, mul(mul(d, w), sub(sin3, mul(w, sin5))));
    const __m256d cd = sub(one, mul(w, sub(cos2, mul(w, cos4))));
    __m256d sn, cs;
    node_pairs(sine, _mm_and_si128(ki, mask), &sn, &cs);
    const __m256d S = add(mul(sn, cd), mul(cs, sd));
    const __m256d C = sub(mul(cs, cd), mul(sn, sd));
    const __m256d JS = mul(J, S);
    const __m256d R = mul(mul(ks, J), C);
    const __m256d P = mul(mul(kj2, Q), S);
    const __m256d M = sub(mul(two, R), P);
    const __m256d rhoterm = add(JS, mul(rho2, sub(R, P)));
    const __m256d rterm = sub(JS, mul(mul(half, rho2), P));
    if (Integrated) {
      const __m256d cx = _mm256_loadu_pd(e.row_c + j);
      const __m256d tx = mul(_mm256_loadu_pd(e.row_t + j), kc2);
      const __m256d cxy = mul(cx, cy);
      four.put(offset + j, mul(mul(mul(A, cy), dx), add(mul(M, cx), mul(JS, tx))),
               mul(mul(mul(A, cx), dy), add(mul(M, cy), mul(JS, ty))),
               mul(negAz, add(mul(cxy, rhoterm),
                              mul(JS, add(mul(mul(tx, mul(dx, dx)), cy), mul(mul(cx, ty), dy2))))),
               mul(mul(kj, cxy), rterm), mul(mul(A, cxy), JS));
    } else {
      four.put(offset + j, mul(mul(A, dx), M), mul(mul(A, dy), M), mul(negAz, rhoterm),
               mul(kj, rterm), mul(A, JS));
    }
  }
  four.done();
  evaluate_rows<Integrated, true>(e, i, 4 * groups, sink);
}

bool avx2_supported() { return __builtin_cpu_supports("avx2") != 0; }
#endif

bool scalar_forced = false;

// Whether every sine position of column i stays below 2^31, with room for rounding.
bool sine_positions_direct(const Evaluation &e, int32_t i) {
  const double dy = e.yr - static_cast<double>(i) * e.p;
  const double dfirst = e.xr;
  const double dlast = e.xr - static_cast<double>(e.rows - 1) * e.p;
  const double dx2 = std::fmax(dfirst * dfirst, dlast * dlast);
  return std::fabs(e.sine_pos) * (dx2 + dy * dy) < 2147483648.0 * 0.999;
}

template <bool Integrated, bool Table, class Sink>
void evaluate_columns(const Evaluation &e, int64_t start, int64_t end, Sink &sink) {
#if JAC_X86
  const bool avx2 = Table && !scalar_forced && avx2_supported();
#else
  const bool avx2 = false;
#endif
  for (int64_t i = start; i < end; ++i) {
    const int32_t col = static_cast<int32_t>(i);
#if JAC_X86
    if (avx2 && sine_positions_direct(e, col)) {
      evaluate_column_avx2<Integrated>(e, col, sink);
      continue;
    }
#endif
    evaluate_rows<Integrated, Table>(e, col, 0, sink);
  }
  (void)avx2;
}

template <class Sink>
void evaluate(const Evaluation &e, bool integrated, bool table, int64_t start, int64_t end,
              Sink &sink) {
  if (integrated) {
    table ? evaluate_columns<true, true>(e, start, end, sink)
          : evaluate_columns<true, false>(e, start, end, sink);
  } else {
    table ? evaluate_columns<false, true>(e, start, end, sink)
          : evaluate_columns<false, false>(e, start, end, sink);
  }
}

void evaluate(const Evaluation &e, bool integrated, bool table, int64_t start, int64_t end,
              double *image = nullptr) {
  StoreSink sink{e.jac, e.n, image};
  evaluate(e, integrated, table, start, end, sink);
}

// The sums of a large image, block of columns by block of columns: each block's from zero, then
// added to sink's in the blocks' order, so that they are the same bits whichever thread took a
// block and however many there were. The blocks depend on the image's columns alone.
struct SumBlock {
  double acc[kSumTerms][4];
  int64_t count;
};

// One pass's blocks of columns and where their sums go.
struct BlockedPass {
  const Evaluation *e;
  bool integrated, table;
  int32_t width;
  const SumSink *sink; // the terms, data and image
  SumBlock *part;
  double *image; // the columns' pass: g where wanted
};

void sum_block(void *context, int32_t b) {
  const BlockedPass &p = *static_cast<const BlockedPass *>(context);
  SumSink s = p.sink->fresh();
  const int64_t c0 = static_cast<int64_t>(b) * p.width;
  const int64_t c1 = c0 + p.width < p.e->cols ? c0 + p.width : p.e->cols;
  evaluate(*p.e, p.integrated, p.table, c0, c1, s);
  std::memcpy(p.part[b].acc, s.acc, sizeof s.acc);
  p.part[b].count = s.count;
}

void store_block(void *context, int32_t b) {
  const BlockedPass &p = *static_cast<const BlockedPass *>(context);
  const int64_t c0 = static_cast<int64_t>(b) * p.width;
  const int64_t c1 = c0 + p.width < p.e->cols ? c0 + p.width : p.e->cols;
  evaluate(*p.e, p.integrated, p.table, c0, c1, p.image);
}

int32_t block_width(int32_t cols) {
  const int32_t wide = (cols + kMaxSumBlocks - 1) / kMaxSumBlocks;
  return wide > kSumBlockColumns ? wide : kSumBlockColumns;
}

void blocked_sums(const Evaluation &e, bool integrated, bool table, SumSink &sink, FitTeam *team) {
  const int32_t width = block_width(e.cols);
  const int32_t blocks = (e.cols + width - 1) / width;
  SumBlock part[kMaxSumBlocks];
  BlockedPass pass{&e, integrated, table, width, &sink, part, nullptr};
  if (team != nullptr) {
    team->run(blocks, sum_block, &pass);
  } else {
    for (int32_t b = 0; b < blocks; ++b) {
      sum_block(&pass, b);
    }
  }
  for (int32_t b = 0; b < blocks; ++b) {
    for (int t = 0; t < kSumTerms; ++t) {
      for (int l = 0; l < 4; ++l) {
        sink.acc[t][l] += part[b].acc[t][l];
      }
    }
    sink.count += part[b].count;
  }
}

void fill_nan(double *p, int64_t n) {
  for (int64_t k = 0; k < n; ++k) {
    p[k] = std::numeric_limits<double>::quiet_NaN();
  }
}

// Fills of at most this many items (sine entries, radial nodes, axis pairs) run before the team.
[[maybe_unused]] constexpr int64_t kSerialFillItems = 512; // (the serial flavour has no team)

// Smallest and largest |d| over the offsets first - k p, k = 0 .. count - 1.
void offset_span(double first, int32_t count, double p, double *dmin, double *dmax) {
  const double last = first - static_cast<double>(count - 1) * p;
  const double lo = first < last ? first : last;
  const double hi = first < last ? last : first;
  const double alo = std::fabs(lo);
  const double ahi = std::fabs(hi);
  *dmax = alo < ahi ? ahi : alo;
  *dmin = (lo <= 0.0 && 0.0 <= hi) ? 0.0 : (alo < ahi ? alo : ahi);
}

} // namespace

void force_jacobian_scalar_loop(bool scalar) { scalar_forced = scalar; }

namespace {

// The image and the Jacobian's columns, or (with sums) the normal equations' sums alone, on the
// calling thread and without compute_model's image. With pass_image, out receives the
// derivatives' own g instead of compute_model's image, and the pass runs on pass_team (the sums'
// too, when not null); otherwise on as many threads as compute_model's call just ran on.
bool jacobian_with(const ModelParams &params, double *out, double *jac, ModelTables &model,
                   DerivativeTables &tables, SumSink *sums = nullptr, FitTeam *pass_team = nullptr,
                   bool pass_image = false) {
  const bool model_ok = sums != nullptr || pass_image || compute_model(params, out, model);
  const int32_t rows = params.rows;
  const int32_t cols = params.cols;
  if (rows <= 0 || cols <= 0) {
    return model_ok;
  }
  const int64_t n = static_cast<int64_t>(rows) * cols;
  if (!model_ok) {
    fill_nan(jac, 4 * n);
    return false;
  }

  // The model's coefficients, grid and mode.
  const double lz = params.lambda * params.z;
  const double inv = 1.0 / lz;
  Evaluation e;
  e.kj = (params.r * kTwoPi) * inv;
  e.ks = kPi * inv;
  e.A = (params.r * params.r) * e.ks;
  e.Az = e.A / params.z;
  e.kj2 = e.kj * e.kj;
  e.akj = std::fabs(e.kj); // jinc and q are even
#if ZERPINA_FLAVOUR_WINDOWS
  const bool integrated = params.N != 0.0; // NaN: pixel-integrated, as the image
#else
  const bool integrated = params.N != 0.0 && !std::isnan(params.N);
#endif
  const double kc = integrated ? ((params.N * params.pix) * kPi) * inv : 0.0;
  e.kc2 = kc * kc;
  e.p = (1.0 < params.N) ? params.N * params.pix : params.pix;
  e.xr = params.x - std::floor(-static_cast<double>(rows) * 0.5) * e.p;
  e.yr = params.y - std::floor(-static_cast<double>(cols) * 0.5) * e.p;
  e.rows = rows;
  e.cols = cols;
  e.n = n;
  e.jac = jac;
  e.sine_pos = kSineScale * e.ks;

  // The range of u that the image reads, one node of margin each side.
  double dxmin = 0.0, dxmax = 0.0, dymin = 0.0, dymax = 0.0;
  offset_span(e.xr, rows, e.p, &dxmin, &dxmax);
  offset_span(e.yr, cols, e.p, &dymin, &dymax);
  const double umin = e.akj * std::sqrt(dxmin * dxmin + dymin * dymin);
  const double umax = e.akj * std::sqrt(dxmax * dxmax + dymax * dymax);
  double k0 = std::floor(umin * kRadialScale) - 1.0;
  k0 = k0 > 0.0 ? k0 : 0.0;
  const double entries = std::ceil(umax * kRadialScale) + 1.0 - k0 + 1.0;
  const double pixels = static_cast<double>(n);
  // A table only when it has fewer entries than the image has pixels; otherwise (and for
  // non-finite ranges) every pixel evaluates its own, the same as a table filled only there.
  // Nodes must be exact in double: beyond 2^31 entries from 0 the margins would round away.
  const bool table = entries <= pixels && entries <= static_cast<double>(kRadialMaxEntries) &&
                     entries >= 3.0 && umax * kRadialScale < 2147483648.0;
  const int64_t radial_count = table ? static_cast<int64_t>(entries) - 1 : 0; // intervals
  // A node's values depend only on its place in u, so the intervals held from earlier calls serve
  // when they cover this call's (a fit moves the particle a little each time); otherwise a range
  // with some room either side is filled. Positions in range read the same bits from either.
  const double held_end = tables.radial_first + static_cast<double>(tables.radial_held);
  const bool reuse = table && tables.radial_held > 0 && k0 >= tables.radial_first &&
                     k0 + static_cast<double>(radial_count) <= held_end;
  double radial_first = tables.radial_first;
  int64_t radial_fill = 0;
  if (table && !reuse) {
    const double room = static_cast<double>(8 + radial_count / 8);
    radial_first = k0 > room ? k0 - room : 0.0;
    radial_fill = static_cast<int64_t>(k0 - radial_first + room) + radial_count;
  }
  if (table && !reuse) {
    tables.radial_held = 0; // until the fill below
  }

  const bool sine_needed = !tables.sine_filled;
  const bool ok =
      reserve_block(tables.sine, 2 * kSineCount, false) &&
      reserve_block(tables.radial, radial_fill * kRadialStride, true) &&
      reserve_block(tables.axes, integrated ? 2 * (static_cast<int64_t>(rows) + cols) : 0, true);
  if (!ok) {
    release_derivatives(tables); // nothing half built stays; the next call tries again
    if (sums == nullptr) {
      fill_nan(out, n);
      fill_nan(jac, 4 * n);
    }
    return false;
  }

  Fill f;
  f.sine = sine_needed;
  f.sine_data = tables.sine.data;
  f.radial = tables.radial.data;
  f.radial_count = radial_fill;
  f.radial_k0 = radial_first;
  f.axes = integrated ? tables.axes.data : nullptr;
  f.rows = rows;
  f.cols = cols;
  f.kc = kc;
  f.xr = e.xr;
  f.yr = e.yr;
  f.p = e.p;

  e.sine = tables.sine.data;
  e.radial = tables.radial.data;
  e.radial_pos = e.akj * kRadialScale;
  const int64_t held = table ? (reuse ? tables.radial_held : radial_fill) : 0;
  e.radial_k0 = radial_first;
  e.radial_last = table ? static_cast<int32_t>(held - 1) : 0;
  e.row_c = e.row_t = e.col_c = e.col_t = nullptr;
  if (integrated) { // the block is only there for pixel-integrated calls
    e.row_c = tables.axes.data;
    e.row_t = e.row_c + rows;
    e.col_c = e.row_t + rows;
    e.col_t = e.col_c + cols;
  }

  if (sums != nullptr) {
    fill_all(f, 1, 0);
    if (n >= kBlockedSumPixels) {
      blocked_sums(e, integrated, table, *sums, pass_team);
    } else {
      evaluate(e, integrated, table, 0, cols, *sums);
    }
  } else if (pass_image) {
    fill_all(f, 1, 0);
    const int32_t width = block_width(cols);
    BlockedPass pass{&e, integrated, table, width, nullptr, nullptr, out};
    const int32_t blocks = (cols + width - 1) / width;
    if (pass_team != nullptr) {
      pass_team->run(blocks, store_block, &pass);
    } else {
      for (int32_t b = 0; b < blocks; ++b) {
        store_block(&pass, b);
      }
    }
  } else {
#if ZERPINA_PARALLEL
    // As many threads as the image's own call just ran on: a team of another size between the two
    // would make the runtime wake or park threads on every call, which costs more than a small
    // image's whole evaluation.
    int team = model.team;
    team = team < cols ? team : cols; // more threads than columns would idle
    if (team <= 1) {
      fill_all(f, 1, 0);
      evaluate(e, integrated, table, 0, cols);
    } else {
      // A fill of a few hundred entries (the usual one: the sine and the radial nodes are kept)
      // costs less on the calling thread than the barrier that a shared fill would need.
      const int64_t fill_items = (f.sine ? kSineCount : 0) + f.radial_count +
                                 (f.axes != nullptr ? static_cast<int64_t>(rows) + cols : 0);
      const bool fill_first = fill_items <= kSerialFillItems;
      if (fill_first) {
        fill_all(f, 1, 0);
      }
#pragma omp parallel num_threads(team)
      {
        const int T = omp_get_num_threads();
        const int k = omp_get_thread_num();
        if (!fill_first) {
          fill_all(f, T, k);
#pragma omp barrier
        }
        int64_t start = 0;
        int64_t end = 0;
        block_of(cols, T, k, &start, &end);
        evaluate(e, integrated, table, start, end);
      }
    }
#else
    fill_all(f, 1, 0);
    evaluate(e, integrated, table, 0, cols);
#endif
  }
  tables.sine_filled = true;
  if (table) {
    tables.radial_first = radial_first;
    tables.radial_held = held;
  }
  trim_block(tables.radial);
  tables.radial_held = tables.radial.data != nullptr ? tables.radial_held : 0;
  trim_block(tables.axes);
  return true;
}

} // namespace

bool compute_model_jacobian(const ModelParams &params, double *out, double *jac) {
  return jacobian_with(params, out, jac, module_tables(), g_module_derivatives);
}

bool compute_model_jacobian(const ModelParams &params, double *out, double *jac,
                            JacobianTables &tables) {
  return jacobian_with(params, out, jac, tables.model, tables.derivatives);
}

bool compute_model_columns(const ModelParams &params, double *image, double *jac,
                           JacobianTables &tables, FitTeam *team) {
  return jacobian_with(params, image, jac, tables.model, tables.derivatives, nullptr, team, true);
}

bool compute_model_sums(const ModelParams &params, const double *data, double a, double c,
                        bool linear, PixelSums *sums, double *image, JacobianTables &tables,
                        FitTeam *team) {
  SumSink sink = SumSink::of(data, a, c, image, linear);
  if (!jacobian_with(params, nullptr, nullptr, tables.model, tables.derivatives, &sink, team)) {
    return false;
  }
  int t = 0;
  for (int k = 0; k < 4; ++k) {
    for (int m = k; m < 4; ++m) {
      sums->dd[k][m] = sink.total(t++);
    }
  }
  for (int k = 0; k < 4; ++k) {
    sums->de[k] = sink.total(t++);
  }
  sums->ee = sink.total(t++);
  for (int k = 0; k < 4; ++k) {
    sums->dg[k] = sink.total(t++);
  }
  for (int k = 0; k < 4; ++k) {
    sums->d1[k] = sink.total(t++);
  }
  sums->gg = sink.total(t++);
  sums->g1 = sink.total(t++);
  sums->ge = sink.total(t++);
  sums->e1 = sink.total(t++);
  sums->count = sink.count;
  return true;
}

} // namespace zerpina
