// The sandwich covariance of a fit from its residual's variance in each band of a wavelet basis.
#include "noise.h"
#include "fit_team.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#define NOISE_X86 1
#else
#define NOISE_X86 0
#endif

// The transforms and band sums are inlined into a plain and (on x86-64) an AVX2 entry: the same
// operations in the same order (no fused multiply-add), so the same bits, on wider registers.
#define NOISE_INLINE inline __attribute__((always_inline))

namespace zerpina {

NoiseWork::~NoiseWork() {
  std::free(block);
  std::free(pools);
}

namespace {

constexpr int kMaxParams = 6;
constexpr int kMaxLevels = 33; // detail levels of a length below 2^31, and the sums
constexpr double kHalfRoot = 0.70710678118654752440;

// The levels of the orthonormal wavelet transform of a length n: at each, the elements but an odd
// last one (which passes on) give half as many sums and as many differences; the differences of
// level l come at off[l] (count[l] of them), the last sum at off[levels] = n - 1.
struct Levels {
  int32_t levels = 0;
  int32_t off[kMaxLevels + 1];
  int32_t count[kMaxLevels + 1];
  explicit Levels(int32_t n) {
    int32_t m = n, at = 0;
    while (m > 1) {
      off[levels] = at;
      count[levels] = m / 2;
      at += m / 2;
      m = m / 2 + m % 2;
      ++levels;
    }
    off[levels] = n - 1;
    count[levels] = 1;
  }
  int32_t bands() const { return levels + 1; }
};

// One level's filters for a line of m elements: Daubechies' four taps, periodic over the even part
// (two vanishing moments: a smooth field's differences vanish to first order, so that its
// coefficients are far nearer independent than the pair differences leave them), where m >= 4;
// else the pair's sum and difference over sqrt(2). h is the sums' filter, g the differences'.
struct Taps {
  double h[4], g[4];
  int count;
};

inline Taps taps_for(int64_t m) {
  constexpr double h0 = 0.48296291314453416, h1 = 0.83651630373780794;
  constexpr double h2 = 0.22414386804201339, h3 = -0.12940952255126037;
  if (m >= 4) {
    return Taps{{h0, h1, h2, h3}, {h3, -h2, h1, -h0}, 4};
  }
  return Taps{{kHalfRoot, kHalfRoot, 0.0, 0.0}, {kHalfRoot, -kHalfRoot, 0.0, 0.0}, 2};
}

// The transform along the rows of a rows x cols block (column-major) into out: each column is one
// element of the line. t holds the block and next as much again; both are overwritten.
NOISE_INLINE void wavelet_columns(double *t, double *next, double *out, int64_t rows,
                                  const Levels &lv) {
  int64_t m = lv.off[lv.levels] + 1;
  double *cur = t;
  for (int32_t l = 0; l < lv.levels; ++l) {
    const int64_t h = lv.count[l], even = 2 * h;
    const Taps w = taps_for(m);
    for (int64_t i = 0; i < h; ++i) {
      double *d = out + (lv.off[l] + i) * rows;
      double *s = next + i * rows;
      const double *c0 = cur + (2 * i) * rows, *c1 = c0 + rows;
      if (w.count == 2) {
        for (int64_t r = 0; r < rows; ++r) {
          d[r] = (c0[r] - c1[r]) * kHalfRoot;
          s[r] = (c0[r] + c1[r]) * kHalfRoot;
        }
        continue;
      }
      const double *c2 = cur + ((2 * i + 2) % even) * rows;
      const double *c3 = cur + ((2 * i + 3) % even) * rows;
      for (int64_t r = 0; r < rows; ++r) {
        d[r] = ((w.g[0] * c0[r] + w.g[1] * c1[r]) + (w.g[2] * c2[r] + w.g[3] * c3[r]));
        s[r] = ((w.h[0] * c0[r] + w.h[1] * c1[r]) + (w.h[2] * c2[r] + w.h[3] * c3[r]));
      }
    }
    if (m % 2 != 0) {
      std::memcpy(next + h * rows, cur + (m - 1) * rows,
                  static_cast<std::size_t>(rows) * sizeof(double));
    }
    m = h + m % 2;
    std::swap(cur, next);
  }
  std::memcpy(out + int64_t{lv.off[lv.levels]} * rows, cur,
              static_cast<std::size_t>(rows) * sizeof(double));
}

// The energy that a unit value at each position of a line leaves in each band: share[b * n + i],
// exact for pair sums and differences at every level, and what the four-tap filters leave on
// average over each band's period (the degrees of freedom of regions with missing pixels).
void band_shares(const Levels &lv, int32_t n, double *share) {
  for (int32_t i = 0; i < n; ++i) {
    int32_t pos = i;
    double energy = 1.0;
    for (int32_t l = 0; l < lv.levels; ++l) {
      const int32_t h = lv.count[l];
      if (pos < 2 * h) {
        energy *= 0.5;
        share[int64_t{l} * n + i] = energy;
        pos /= 2;
      } else {
        share[int64_t{l} * n + i] = 0.0;
        pos = h;
      }
    }
    share[int64_t{lv.levels} * n + i] = energy;
  }
}

typedef double Quad __attribute__((vector_size(32)));
typedef double Pair __attribute__((vector_size(16)));

// Four doubles from p (by pointer: a vector of four is not passed by value without AVX).
#define ZERPINA_LOAD4(v, p) std::memcpy(&(v), (p), sizeof(Quad))

constexpr int terms(int p) { return p * (p + 1) / 2; }

// Over the coefficients [r0, r1) of one column of the transformed images (at stride n from base),
// image K's products with images K to L - 1 added to acc and tail (four rows at a time, then one),
// and so on for each K up to P, whose squares come last: the accumulators stay in registers for
// the column, whose values stay in the cache for all K.
template <int P, int K>
NOISE_INLINE void column_products(const double *base, int64_t n, int32_t r0, int32_t r1, Quad *acc,
                                  double *tail) {
  constexpr int L = K < P ? P : P + 1;
  constexpr int W = L - K;
  Quad a[W];
  for (int l = 0; l < W; ++l) {
    a[l] = acc[l];
  }
  const double *vk = base + K * n;
  int32_t r = r0;
  for (; r + 3 < r1; r += 4) {
    Quad x;
    ZERPINA_LOAD4(x, vk + r);
    for (int l = 0; l < W; ++l) {
      Quad y;
      ZERPINA_LOAD4(y, base + (K + l) * n + r);
      a[l] += x * y;
    }
  }
  for (; r < r1; ++r) {
    for (int l = 0; l < W; ++l) {
      tail[l] += vk[r] * base[(K + l) * n + r];
    }
  }
  for (int l = 0; l < W; ++l) {
    acc[l] = a[l];
  }
  if constexpr (K < P) {
    column_products<P, K + 1>(base, n, r0, r1, acc + W, tail + W);
  }
}

// Over the coefficients [r0, r1) x [c0, c1): the upper triangle of the P columns' products, row
// by row, then the residual's squares, in a fixed order (the same bits on every processor).
template <int P>
NOISE_INLINE void band_sums(const double *coef, int64_t n, int64_t rows, int32_t r0, int32_t r1,
                            int32_t c0, int32_t c1, double *out) {
  constexpr int T = terms(P);
  Quad acc[T + 1] = {};
  double tail[T + 1] = {};
  for (int32_t c = c0; c < c1; ++c) {
    column_products<P, 0>(coef + int64_t{c} * rows, n, r0, r1, acc, tail);
  }
  for (int t = 0; t <= T; ++t) {
    out[t] = ((acc[t][0] + acc[t][1]) + (acc[t][2] + acc[t][3])) + tail[t];
  }
}

NOISE_INLINE void band_sums_of(int p, const double *coef, int64_t n, int64_t rows, int32_t r0,
                               int32_t r1, int32_t c0, int32_t c1, double *out) {
  switch (p) {
  case 1:
    return band_sums<1>(coef, n, rows, r0, r1, c0, c1, out);
  case 2:
    return band_sums<2>(coef, n, rows, r0, r1, c0, c1, out);
  case 3:
    return band_sums<3>(coef, n, rows, r0, r1, c0, c1, out);
  case 4:
    return band_sums<4>(coef, n, rows, r0, r1, c0, c1, out);
  case 5:
    return band_sums<5>(coef, n, rows, r0, r1, c0, c1, out);
  default:
    return band_sums<6>(coef, n, rows, r0, r1, c0, c1, out);
  }
}

// The inverse of the symmetric p x p matrix given by its upper triangle (terms() values, row by
// row), scaled to a unit diagonal for the factorization; false when it is not positive definite
// to well within rounding.
bool invert(const double *upper, int p, double inv[kMaxParams][kMaxParams]) {
  double m[kMaxParams][kMaxParams], s[kMaxParams];
  int t = 0;
  for (int k = 0; k < p; ++k) {
    for (int l = k; l < p; ++l) {
      m[k][l] = m[l][k] = upper[t++];
    }
  }
  for (int k = 0; k < p; ++k) {
    if (!(m[k][k] > 0.0) || !std::isfinite(m[k][k])) {
      return false;
    }
    s[k] = 1.0 / std::sqrt(m[k][k]);
  }
  double L[kMaxParams][kMaxParams] = {};
  for (int j = 0; j < p; ++j) {
    double d = 1.0;
    for (int q = 0; q < j; ++q) {
      d -= L[j][q] * L[j][q];
    }
    if (!(d > 1e-12)) { // the scaled matrix's pivots: near 0 means the columns are dependent
      return false;
    }
    L[j][j] = std::sqrt(d);
    for (int i = j + 1; i < p; ++i) {
      double v = (m[i][j] * s[i]) * s[j];
      for (int q = 0; q < j; ++q) {
        v -= L[i][q] * L[j][q];
      }
      L[i][j] = v / L[j][j];
    }
  }
  // Columns of the scaled inverse: L L' x = e_c.
  for (int c = 0; c < p; ++c) {
    double y[kMaxParams];
    for (int i = 0; i < p; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (int q = 0; q < i; ++q) {
        v -= L[i][q] * y[q];
      }
      y[i] = v / L[i][i];
    }
    for (int i = p - 1; i >= 0; --i) {
      double v = y[i];
      for (int q = i + 1; q < p; ++q) {
        v -= L[q][i] * inv[q][c];
      }
      inv[i][c] = v / L[i][i];
    }
  }
  for (int k = 0; k < p; ++k) {
    for (int l = 0; l < p; ++l) {
      inv[k][l] = (inv[k][l] * s[k]) * s[l];
    }
  }
  return true;
}

// Sum over k, l of a[k][l] times the symmetric matrix held as an upper triangle.
double trace_product(const double a[kMaxParams][kMaxParams], const double *upper, int p) {
  double sum = 0.0;
  int t = 0;
  for (int k = 0; k < p; ++k) {
    for (int l = k; l < p; ++l) {
      sum += (k == l ? 1.0 : 2.0) * a[k][l] * upper[t++];
    }
  }
  return sum;
}

// Per band, after its sums: [0, T) J's products, T the residual's squares, then its pixel count
// (the energy of the used pixels in it).
constexpr int kBandStride = terms(kMaxParams) + 2;

// The work block: the residual (or a masked column), the images reduced by the first level of the
// transform along both axes (and one more), a line, each image's sums along the columns and along
// the rows (weighted as the transform's last level weights them), those weights and every
// position's share of each band, the bands' sums, and the pools' degrees of freedom and squares.
struct Layout {
  int64_t n, half_rows, half_cols, half; // pixels; the reduced images' rows, columns, pixels
  int64_t temp, reduced, reduced_temp, line, col_sums, row_sums, weights, shares, bands, pools;
  int64_t total;
  int64_t scratch; // on a team, each image but the residual's scratch beyond total: this many
  int64_t band_count;
};

bool layout_of(int32_t nparams, int32_t rows, int32_t cols, Layout *out) {
  if (nparams < 1 || nparams > kMaxParams || rows < 1 || cols < 1) {
    return false;
  }
  const Levels lr(rows), lc(cols);
  const int64_t n = int64_t{rows} * cols;
  if (n > INT64_MAX / 16 / (kMaxParams + 4)) {
    return false;
  }
  Layout &l = *out;
  l.n = n;
  l.half_rows = (int64_t{rows} + 1) / 2;
  l.half_cols = (int64_t{cols} + 1) / 2;
  l.half = l.half_rows * l.half_cols;
  l.band_count = int64_t{lr.bands()} * lc.bands();
  l.temp = 0;
  l.reduced = l.temp + n;
  l.reduced_temp = l.reduced + (nparams + 1) * l.half;
  l.line = l.reduced_temp + 2 * l.half;
  l.col_sums = l.line + rows + cols;
  l.row_sums = l.col_sums + (nparams + 1) * int64_t{cols};
  l.weights = l.row_sums + (nparams + 1) * int64_t{rows};
  l.shares = l.weights + rows + cols;
  l.bands = l.shares + int64_t{lr.bands()} * rows + int64_t{lc.bands()} * cols;
  l.pools = l.bands + l.band_count * kBandStride;
  l.total = l.pools + 2 * l.band_count;
  l.scratch = n + 2 * l.half + rows + cols;
  return true;
}

// Merges each pool of bands with fewer than kNoiseMinDof degrees of freedom into the neighbouring
// pool (a band one level away along either axis) of most, the smallest first, until none is left
// or all are one. An axis's sums (its last level) are a neighbour of its differences only where no
// other neighbour is left: stripes put all their variance into those sums. pool[b] names band b's
// pool by one of its bands; dof and sq are per pool.
void pool_bands(int32_t nr, int32_t nc, int32_t *pool, double *dof, double *sq) {
  const int32_t nb = nr * nc;
  for (;;) {
    int32_t low = -1, pools = 0;
    for (int32_t b = 0; b < nb; ++b) {
      if (pool[b] == b) {
        ++pools;
        if (dof[b] < kNoiseMinDof && (low < 0 || dof[b] < dof[low])) {
          low = b;
        }
      }
    }
    if (low < 0 || pools <= 1) {
      return;
    }
    int32_t best = -1;
    for (int crossing = 0; crossing < 2 && best < 0; ++crossing) {
      for (int32_t b = 0; b < nb; ++b) {
        if (pool[b] != low) {
          continue;
        }
        const int32_t br = b % nr, bc = b / nr;
        const int32_t next[4][2] = {{br - 1, bc}, {br + 1, bc}, {br, bc - 1}, {br, bc + 1}};
        for (const auto &q : next) {
          if (q[0] < 0 || q[0] >= nr || q[1] < 0 || q[1] >= nc) {
            continue;
          }
          const bool crosses =
              (q[0] == nr - 1) != (br == nr - 1) || (q[1] == nc - 1) != (bc == nc - 1);
          const int32_t other = pool[q[1] * nr + q[0]];
          if ((crossing != 0 || !crosses) && other != low && (best < 0 || dof[other] > dof[best])) {
            best = other;
          }
        }
      }
    }
    for (int32_t b = 0; b < nb; ++b) {
      if (pool[b] == low) {
        pool[b] = best;
      }
    }
    dof[best] += dof[low];
    sq[best] += sq[low];
  }
}

void nan_errors(double *errors, double *covariance, int p) {
  for (int k = 0; k < p; ++k) {
    errors[k] = std::numeric_limits<double>::quiet_NaN();
  }
  if (covariance != nullptr) {
    for (int k = 0; k < p * p; ++k) {
      covariance[k] = std::numeric_limits<double>::quiet_NaN();
    }
  }
}

// One image x (rows x cols, 0 at missing pixels) into the reduced image red (the first level's
// sums along the columns, then along the rows: half_rows x half_cols), its weighted column sums
// col (the transform's coefficient of the sums along the rows, per column) and row sums row; t is
// a line of rows.
NOISE_INLINE void reduce_image(const double *x, int64_t rows, int64_t cols, const double *wr,
                               const double *wc, double *red, double *col, double *row, double *t) {
  const int64_t half_rows = (rows + 1) / 2;
  for (int64_t r = 0; r < rows; ++r) {
    row[r] = 0.0;
  }
  const Quad k4 = {kHalfRoot, kHalfRoot, kHalfRoot, kHalfRoot};
  for (int64_t c0 = 0; c0 < cols; c0 += 2) {
    const double *a = x + c0 * rows;
    const bool pair = c0 + 1 < cols;
    const double *b = pair ? a + rows : a;
    const double wa = wc[c0], wb = pair ? wc[c0 + 1] : 0.0;
    const Quad wa4 = {wa, wa, wa, wa}, wb4 = {wb, wb, wb, wb};
    Quad sa = {}, sb = {};
    int64_t r = 0;
    if (pair) {
      for (; r + 3 < rows; r += 4) {
        Quad va, vb, w, rw;
        ZERPINA_LOAD4(va, a + r);
        ZERPINA_LOAD4(vb, b + r);
        ZERPINA_LOAD4(w, wr + r);
        ZERPINA_LOAD4(rw, row + r);
        sa += w * va;
        sb += w * vb;
        rw += wa4 * va + wb4 * vb;
        const Quad tv = (va + vb) * k4;
        std::memcpy(row + r, &rw, sizeof rw);
        std::memcpy(t + r, &tv, sizeof tv);
      }
    }
    double ta = 0.0, tb = 0.0;
    for (; r < rows; ++r) {
      const double va = a[r], vb = pair ? b[r] : 0.0;
      ta += wr[r] * va;
      tb += wr[r] * vb;
      row[r] += pair ? wa * va + wb * vb : wa * va;
      t[r] = pair ? (va + vb) * kHalfRoot : va;
    }
    col[c0] = ((sa[0] + sa[1]) + (sa[2] + sa[3])) + ta;
    if (pair) {
      col[c0 + 1] = ((sb[0] + sb[1]) + (sb[2] + sb[3])) + tb;
    }
    // Neighbouring rows' sums: two at a time, their first and second elements gathered apart.
    double *out = red + (c0 / 2) * half_rows;
    const int64_t pairs = rows / 2;
    int64_t i = 0;
    for (; i + 1 < pairs; i += 2) {
      const Pair first = {t[2 * i], t[2 * i + 2]}, second = {t[2 * i + 1], t[2 * i + 3]};
      const Pair sum = (first + second) * Pair{kHalfRoot, kHalfRoot};
      std::memcpy(out + i, &sum, sizeof sum);
    }
    for (; i < pairs; ++i) {
      out[i] = (t[2 * i] + t[2 * i + 1]) * kHalfRoot;
    }
    if (rows % 2 != 0) {
      out[pairs] = t[rows - 1];
    }
  }
}

// The transform's weight of each position of a line of n in its last level's coefficient (the
// sums): the last coefficient taken back through each level's sums (the transposed filters).
// t is a line of n.
void sum_weights(const Levels &lv, int32_t n, double *w, double *t) {
  int64_t length[kMaxLevels + 1];
  length[0] = n;
  for (int32_t l = 0; l < lv.levels; ++l) {
    length[l + 1] = lv.count[l] + length[l] % 2;
  }
  double *cur = w, *prev = t;
  cur[0] = 1.0;
  for (int32_t l = lv.levels - 1; l >= 0; --l) {
    const int64_t m = length[l], h = lv.count[l], even = 2 * h;
    const Taps f = taps_for(l == 0 ? 0 : m); // the first level: pairs
    for (int64_t i = 0; i < m; ++i) {
      prev[i] = 0.0;
    }
    for (int64_t i = 0; i < h; ++i) {
      for (int k = 0; k < 4; ++k) {
        prev[(2 * i + k) % even] += f.h[k] * cur[i];
      }
    }
    if (m % 2 != 0) {
      prev[m - 1] = cur[h];
    }
    std::swap(cur, prev);
  }
  if (cur != w) {
    std::memcpy(w, cur, static_cast<std::size_t>(n) * sizeof(double));
  }
}

// The sums of the band of the first level's differences of the P + 1 images' weighted sums along
// one axis (len of them per image): the bands of stripes.
void stripe_sums(int p, const double *sums, int64_t len, double *out) {
  const int T = terms(p);
  for (int t = 0; t <= T; ++t) {
    out[t] = 0.0;
  }
  for (int64_t j = 0; j + 1 < len; j += 2) {
    double v[kMaxParams + 1];
    for (int k = 0; k <= p; ++k) {
      v[k] = (sums[k * len + j] - sums[k * len + j + 1]) * kHalfRoot;
    }
    int t = 0;
    for (int k = 0; k < p; ++k) {
      for (int l = k; l < p; ++l) {
        out[t++] += v[k] * v[l];
      }
    }
    out[T] += v[p] * v[p];
  }
}

// Where one image's transform works: a copy of a column with missing pixels (or the residual),
// the reduced image and its next level, a line.
struct Scratch {
  double *temp, *reduced_temp, *reduced_next, *line;
};

// Image k of a fit (k = p: the residual, already in scratch.temp; else the free parameter k's
// column) reduced by the first level along both axes into the work block's reduced images and
// weighted sums, and transformed there (see correlated_errors).
NOISE_INLINE void transform_image_inline(int p, int k, const NoiseRegion &region, const Layout &lay,
                                         const Scratch &w, double *block, const double *wr,
                                         const double *wc) {
  const int64_t rows = region.rows, cols = region.cols, n = lay.n;
  const double *present = region.present;
  double *reduced = block + lay.reduced;
  double *col_sums = block + lay.col_sums, *row_sums = block + lay.row_sums;
  const Levels hr(static_cast<int32_t>(lay.half_rows)), hc(static_cast<int32_t>(lay.half_cols));
  const double *x = w.temp;
  if (k < p && present == nullptr) {
    x = region.jac + k * n;
  } else if (k < p) {
    const double *src = region.jac + k * n;
    for (int64_t i = 0; i < n; ++i) {
      w.temp[i] = src[i] * present[i];
    }
  }
  reduce_image(x, rows, cols, wr, wc, w.reduced_temp, col_sums + k * cols, row_sums + k * rows,
               w.line);
  // Along the columns, then, transposed (a row of the reduced image is then contiguous), along
  // the rows: the coefficient of row level i, column level j at j + i * half_cols.
  double *out = reduced + k * lay.half;
  wavelet_columns(w.reduced_temp, w.reduced_next, out, lay.half_rows, hc);
  for (int64_t c = 0; c < lay.half_cols; ++c) {
    for (int64_t r = 0; r < lay.half_rows; ++r) {
      w.reduced_temp[c + r * lay.half_cols] = out[r + c * lay.half_rows];
    }
  }
  wavelet_columns(w.reduced_temp, w.reduced_next, out, lay.half_cols, hr);
}

// The transformed images' sums per band into the work block's bands, bands [b0, b1).
NOISE_INLINE void sum_bands_inline(int p, const NoiseRegion &region, const Layout &lay,
                                   const Levels &lr, const Levels &lc, double *block,
                                   int32_t b0 = 0, int32_t b1 = -1) {
  const int64_t rows = region.rows, cols = region.cols;
  const int32_t nr = lr.bands(), nc = lc.bands(), nb = b1 < 0 ? nr * nc : b1;
  const double *reduced = block + lay.reduced;
  const double *col_sums = block + lay.col_sums, *row_sums = block + lay.row_sums;
  double *bands = block + lay.bands;
  const Levels hr(static_cast<int32_t>(lay.half_rows)), hc(static_cast<int32_t>(lay.half_cols));
  for (int32_t b = b0; b < nb; ++b) {
    const int32_t br = b % nr, bc = b / nr;
    double *band = bands + int64_t{b} * kBandStride;
    if (br >= 1 && bc >= 1) {
      band_sums_of(p, reduced, lay.half, lay.half_cols, hc.off[bc - 1],
                   hc.off[bc - 1] + hc.count[bc - 1], hr.off[br - 1],
                   hr.off[br - 1] + hr.count[br - 1], band);
    } else if (br == nr - 1 && bc == 0) {
      stripe_sums(p, col_sums, cols, band);
    } else if (bc == nc - 1 && br == 0) {
      stripe_sums(p, row_sums, rows, band);
    }
  }
}

// The work block's own scratch (that of image p, the residual, on a team).
Scratch block_scratch(const Layout &lay, double *block) {
  return Scratch{block + lay.temp, block + lay.reduced_temp, block + lay.reduced_temp + lay.half,
                 block + lay.line};
}

// The scratch of image k < p on a team, after the work block's own parts.
Scratch team_scratch(const Layout &lay, double *block, int k) {
  double *at = block + lay.total + k * lay.scratch;
  return Scratch{at, at + lay.n, at + lay.n + lay.half, at + lay.n + 2 * lay.half};
}

// Each image transformed (the residual last, as it sits in the shared temp, then the columns),
// then summed per band.
void transform_bands_plain(int p, const NoiseRegion &region, const Layout &lay, const Levels &lr,
                           const Levels &lc, double *block, const double *wr, const double *wc) {
  const Scratch w = block_scratch(lay, block);
  for (int k = p; k >= 0; --k) {
    transform_image_inline(p, k, region, lay, w, block, wr, wc);
  }
  sum_bands_inline(p, region, lay, lr, lc, block);
}

void transform_image_plain(int p, int k, const NoiseRegion &region, const Layout &lay,
                           const Scratch &w, double *block, const double *wr, const double *wc) {
  transform_image_inline(p, k, region, lay, w, block, wr, wc);
}

void sum_bands_plain(int p, const NoiseRegion &region, const Layout &lay, const Levels &lr,
                     const Levels &lc, double *block, int32_t b) {
  sum_bands_inline(p, region, lay, lr, lc, block, b, b + 1);
}

#if NOISE_X86
__attribute__((target("avx2"))) void transform_bands_avx2(int p, const NoiseRegion &region,
                                                          const Layout &lay, const Levels &lr,
                                                          const Levels &lc, double *block,
                                                          const double *wr, const double *wc) {
  const Scratch w = block_scratch(lay, block);
  for (int k = p; k >= 0; --k) {
    transform_image_inline(p, k, region, lay, w, block, wr, wc);
  }
  sum_bands_inline(p, region, lay, lr, lc, block);
}

__attribute__((target("avx2"))) void transform_image_avx2(int p, int k, const NoiseRegion &region,
                                                          const Layout &lay, const Scratch &w,
                                                          double *block, const double *wr,
                                                          const double *wc) {
  transform_image_inline(p, k, region, lay, w, block, wr, wc);
}

__attribute__((target("avx2"))) void sum_bands_avx2(int p, const NoiseRegion &region,
                                                    const Layout &lay, const Levels &lr,
                                                    const Levels &lc, double *block, int32_t b) {
  sum_bands_inline(p, region, lay, lr, lc, block, b, b + 1);
}
const bool g_noise_avx2 = __builtin_cpu_supports("avx2") != 0;
#endif

// One image's transform as a team's block: image p - b in its own scratch; or one band's sums.
struct ImagePass {
  int p;
  const NoiseRegion *region;
  const Layout *lay;
  double *block;
  const double *wr, *wc;
  const Levels *lr, *lc;
};

void band_sums_job(void *context, int32_t b) {
  const ImagePass &t = *static_cast<const ImagePass *>(context);
#if NOISE_X86
  if (g_noise_avx2) {
    sum_bands_avx2(t.p, *t.region, *t.lay, *t.lr, *t.lc, t.block, b);
    return;
  }
#endif
  sum_bands_plain(t.p, *t.region, *t.lay, *t.lr, *t.lc, t.block, b);
}

void transform_image_job(void *context, int32_t b) {
  const ImagePass &t = *static_cast<const ImagePass *>(context);
  const int k = t.p - b;
  const Scratch w = k == t.p ? block_scratch(*t.lay, t.block) : team_scratch(*t.lay, t.block, k);
#if NOISE_X86
  if (g_noise_avx2) {
    transform_image_avx2(t.p, k, *t.region, *t.lay, w, t.block, t.wr, t.wc);
    return;
  }
#endif
  transform_image_plain(t.p, k, *t.region, *t.lay, w, t.block, t.wr, t.wc);
}

// The images on team (each its own scratch, so the same bits as one after another), then the
// bands' sums there, band by band; without a team, the images one after another in the work block's
// scratch.
void transform_bands(int p, const NoiseRegion &region, const Layout &lay, const Levels &lr,
                     const Levels &lc, double *block, const double *wr, const double *wc,
                     FitTeam *team) {
  if (team != nullptr) {
    ImagePass pass{p, &region, &lay, block, wr, wc, &lr, &lc};
    team->run(p + 1, transform_image_job, &pass);
    team->run(lr.bands() * lc.bands(), band_sums_job, &pass); // each band's sums its own
    return;
  }
#if NOISE_X86
  if (g_noise_avx2) {
    transform_bands_avx2(p, region, lay, lr, lc, block, wr, wc);
    return;
  }
#endif
  transform_bands_plain(p, region, lay, lr, lc, block, wr, wc);
}

} // namespace

bool NoiseWork::reserve(int32_t nparams, int32_t rows, int32_t cols, bool teamed) {
  Layout lay;
  if (!layout_of(nparams, rows, cols, &lay)) {
    return false;
  }
  const int64_t total = lay.total + (teamed ? nparams * lay.scratch : 0);
  if (total > capacity) {
    std::free(block);
    block = static_cast<double *>(std::malloc(static_cast<std::size_t>(total) * sizeof(double)));
    capacity = block == nullptr ? 0 : total;
  }
  if (lay.band_count > pool_capacity) {
    std::free(pools);
    pools = static_cast<int32_t *>(
        std::malloc(static_cast<std::size_t>(lay.band_count) * sizeof(int32_t)));
    pool_capacity = pools == nullptr ? 0 : lay.band_count;
  }
  return block != nullptr && pools != nullptr;
}

bool correlated_errors(const NoiseRegion &region, NoiseWork &work, double *errors,
                       double *covariance, FitTeam *team) {
  const int p = region.nparams;
  if (errors == nullptr) {
    return false;
  }
  Layout lay;
  if (!layout_of(p, region.rows, region.cols, &lay) || region.data == nullptr ||
      region.model == nullptr || region.jac == nullptr ||
      !work.reserve(p, region.rows, region.cols, team != nullptr)) {
    if (p >= 1 && p <= kMaxParams) {
      nan_errors(errors, covariance, p);
    }
    return false;
  }
  const int64_t rows = region.rows, cols = region.cols, n = lay.n;
  const Levels lr(region.rows), lc(region.cols);
  const int32_t nr = lr.bands(), nc = lc.bands(), nb = nr * nc;
  const int T = terms(p);
  double *block = work.block;
  double *temp = block + lay.temp;
  const double *present = region.present;
  double *sr = block + lay.shares;
  double *sc = sr + int64_t{nr} * rows;
  double *wr = block + lay.weights;
  double *wc = wr + rows;
  band_shares(lr, region.rows, sr);
  band_shares(lc, region.cols, sc);
  sum_weights(lr, region.rows, wr, block + lay.line);
  sum_weights(lc, region.cols, wc, block + lay.line);

  // The residual (0 at the missing pixels) and its squares.
  int64_t used = n;
  Pair ee = {};
  if (present == nullptr) {
    for (int64_t i = 0; i < n; ++i) {
      temp[i] = region.model[i] - region.data[i];
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const bool use = present[i] != 0.0;
      used -= use ? 0 : 1;
      temp[i] = use ? region.model[i] - region.data[i] : 0.0;
    }
  }
  int64_t at = 0;
  for (; at + 1 < n; at += 2) {
    Pair v;
    std::memcpy(&v, temp + at, sizeof v);
    ee += v * v;
  }
  const double ee_total = (ee[0] + ee[1]) + (at < n ? temp[at] * temp[at] : 0.0);
  if (used <= p) {
    nan_errors(errors, covariance, p);
    return false;
  }

  // J'J, given or summed here.
  double jj[terms(kMaxParams)] = {};
  {
    int t = 0;
    for (int k = 0; k < p; ++k) {
      for (int l = k; l < p; ++l, ++t) {
        if (region.normal != nullptr) {
          jj[t] = region.normal[l * p + k];
          continue;
        }
        const double *a = region.jac + k * n, *b = region.jac + l * n;
        double sum[4] = {};
        for (int64_t i = 0; i < n; ++i) {
          const double w = present == nullptr ? 1.0 : present[i];
          sum[i % 4] += (a[i] * w) * (b[i] * w);
        }
        jj[t] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
      }
    }
  }
  double A[kMaxParams][kMaxParams];
  if (!invert(jj, p, A)) {
    nan_errors(errors, covariance, p);
    return false;
  }
  double variance_scale = 0.0; // of the meat, white noise's s^2 where no band can be told apart
  double meat[terms(kMaxParams)] = {};
  double *bands = block + lay.bands;

  if (nr >= 2 && nc >= 2) {
    // Each image reduced by the first level along both axes (the bands beyond it in both), and its
    // weighted sums along the columns and along the rows (the bands of stripes), then each band's
    // sums.
    transform_bands(p, region, lay, lr, lc, block, wr, wc, team);
    // The used pixels' energy in each band: its count of coefficients when none is missing.
    for (int32_t b = 0; b < nb; ++b) {
      bands[int64_t{b} * kBandStride + T + 1] =
          present == nullptr
              ? static_cast<double>(lr.count[b % nr]) * static_cast<double>(lc.count[b / nr])
              : 0.0;
    }
    if (present != nullptr) {
      for (int64_t c = 0; c < cols; ++c) {
        for (int32_t br = 0; br < nr; ++br) {
          double q = 0.0;
          const double *s = sr + int64_t{br} * rows;
          for (int64_t r = 0; r < rows; ++r) {
            q += present[c * rows + r] != 0.0 ? s[r] : 0.0;
          }
          for (int32_t bc = 0; bc < nc; ++bc) {
            bands[int64_t{bc * nr + br} * kBandStride + T + 1] += q * sc[int64_t{bc} * cols + c];
          }
        }
      }
    }

    // The finest differences along either axis (but for the stripes' bands) are one pool, held by
    // band 0, their sums J'J and the residual's less those of the other bands.
    const auto coarse_band = [nr, nc](int32_t b) {
      const int32_t br = b % nr, bc = b / nr;
      return (br >= 1 && bc >= 1) || (br == nr - 1 && bc == 0) || (bc == nc - 1 && br == 0);
    };
    int32_t *pool = work.pools;
    double *dof = block + lay.pools; // per pool
    double *sq = dof + nb;
    double fine[terms(kMaxParams)];
    std::memcpy(fine, jj, sizeof fine);
    double fine_count = static_cast<double>(used), fine_leverage = p, fine_sq = ee_total;
    for (int32_t b = 0; b < nb; ++b) {
      const bool coarse = coarse_band(b);
      const double *band = bands + int64_t{b} * kBandStride;
      pool[b] = coarse ? b : 0;
      dof[b] = 0.0;
      sq[b] = 0.0;
      if (coarse) {
        const double h = trace_product(A, band, p);
        dof[b] = band[T + 1] - h;
        sq[b] = band[T];
        fine_count -= band[T + 1];
        fine_leverage -= h;
        fine_sq -= band[T];
        for (int t = 0; t < T; ++t) {
          fine[t] -= band[t];
        }
      }
    }
    dof[0] = fine_count - fine_leverage;
    sq[0] = fine_sq > 0.0 ? fine_sq : 0.0;
    pool_bands(nr, nc, pool, dof, sq);
    for (int32_t b = 0; b < nb; ++b) {
      if (b != 0 && !coarse_band(b)) {
        continue; // a finest band: band 0 holds their share
      }
      const int32_t q = pool[b];
      const double variance = dof[q] > 0.0 ? sq[q] / dof[q] : 0.0;
      const double *g = b == 0 ? fine : bands + int64_t{b} * kBandStride;
      for (int t = 0; t < T; ++t) {
        meat[t] += variance * g[t];
      }
    }
    variance_scale = 1.0;
  } else {
    // A region one pixel wide: white noise's s^2 (J'J)^-1.
    std::memcpy(meat, jj, sizeof meat);
    variance_scale = ee_total / static_cast<double>(used - p);
  }

  // The sandwich A M A.
  double M[kMaxParams][kMaxParams], AM[kMaxParams][kMaxParams];
  int t = 0;
  for (int k = 0; k < p; ++k) {
    for (int l = k; l < p; ++l) {
      M[k][l] = M[l][k] = variance_scale * meat[t++];
    }
  }
  for (int k = 0; k < p; ++k) {
    for (int l = 0; l < p; ++l) {
      double v = 0.0;
      for (int q = 0; q < p; ++q) {
        v += A[k][q] * M[q][l];
      }
      AM[k][l] = v;
    }
  }
  bool finite = true;
  for (int k = 0; k < p; ++k) {
    for (int l = 0; l < p; ++l) {
      double v = 0.0;
      for (int q = 0; q < p; ++q) {
        v += AM[k][q] * A[q][l];
      }
      if (covariance != nullptr) {
        covariance[l * p + k] = v;
      }
      if (k == l) {
        errors[k] = v >= 0.0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
        finite = finite && std::isfinite(errors[k]);
      }
    }
  }
  if (!finite) {
    nan_errors(errors, covariance, p);
    return false;
  }
  return true;
}

} // namespace zerpina
