// The sandwich covariance of a fit from its residual's variance in each band of the Haar basis.
#include "noise.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zerpina {

NoiseWork::~NoiseWork() {
  std::free(block);
  std::free(pools);
}

namespace {

constexpr int kMaxParams = 6;
constexpr int kMaxLevels = 33; // detail levels of a length below 2^31, and the sums
constexpr double kHalfRoot = 0.70710678118654752440;

// The levels of the orthonormal Haar transform of a length n: at each, neighbours pair into a sum
// and a difference over sqrt(2) and an odd last element passes on; the differences of level l
// come at off[l] (count[l] of them), the sum of all at off[levels] = n - 1.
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

// The transform of the line held in line[0, n) into out (stride 1); line is overwritten.
void haar_line(double *line, double *out, const Levels &lv) {
  int32_t m = lv.off[lv.levels] + 1;
  for (int32_t l = 0; l < lv.levels; ++l) {
    const int32_t h = lv.count[l];
    double *d = out + lv.off[l];
    for (int32_t i = 0; i < h; ++i) {
      const double a = line[2 * i], b = line[2 * i + 1];
      d[i] = (a - b) * kHalfRoot;
      line[i] = (a + b) * kHalfRoot;
    }
    if (m % 2 != 0) {
      line[h] = line[m - 1];
    }
    m = h + m % 2;
  }
  out[lv.off[lv.levels]] = line[0];
}

// The same along the columns of a rows x cols block: each column is one element of the line.
void haar_columns(double *t, double *out, int64_t rows, const Levels &lv) {
  int32_t m = lv.off[lv.levels] + 1;
  for (int32_t l = 0; l < lv.levels; ++l) {
    const int32_t h = lv.count[l];
    for (int32_t i = 0; i < h; ++i) {
      const double *a = t + 2 * i * rows;
      const double *b = a + rows;
      double *d = out + (lv.off[l] + i) * rows;
      double *s = t + i * rows;
      for (int64_t r = 0; r < rows; ++r) {
        const double x = a[r], y = b[r];
        d[r] = (x - y) * kHalfRoot;
        s[r] = (x + y) * kHalfRoot;
      }
    }
    if (m % 2 != 0) {
      std::memmove(t + h * rows, t + (m - 1) * rows,
                   static_cast<std::size_t>(rows) * sizeof(double));
    }
    m = h + m % 2;
  }
  std::memcpy(out + int64_t{lv.off[lv.levels]} * rows, t,
              static_cast<std::size_t>(rows) * sizeof(double));
}

// The energy that a unit value at each position of a line leaves in each band: share[b * n + i].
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

typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double *p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr int terms(int p) { return p * (p + 1) / 2; }

// Over the coefficients [r0, r1) x [c0, c1) of the P + 1 transformed images (the columns, then the
// residual) at stride n: the upper triangle of their products, the residual's squares last.
template <int P>
void band_sums(const double *coef, int64_t n, int64_t rows, int32_t r0, int32_t r1, int32_t c0,
               int32_t c1, double *out) {
  constexpr int T = terms(P);
  Pair acc[T + 1] = {};
  double tail[T + 1] = {};
  for (int32_t c = c0; c < c1; ++c) {
    const double *base = coef + int64_t{c} * rows;
    int32_t r = r0;
    for (; r + 1 < r1; r += 2) {
      Pair v[P + 1];
      for (int k = 0; k <= P; ++k) {
        v[k] = load_pair(base + k * n + r);
      }
      int t = 0;
      for (int k = 0; k < P; ++k) {
        for (int l = k; l < P; ++l) {
          acc[t++] += v[k] * v[l];
        }
      }
      acc[T] += v[P] * v[P];
    }
    if (r < r1) {
      double v[P + 1];
      for (int k = 0; k <= P; ++k) {
        v[k] = base[k * n + r];
      }
      int t = 0;
      for (int k = 0; k < P; ++k) {
        for (int l = k; l < P; ++l) {
          tail[t++] += v[k] * v[l];
        }
      }
      tail[T] += v[P] * v[P];
    }
  }
  for (int t = 0; t <= T; ++t) {
    out[t] = (acc[t][0] + acc[t][1]) + tail[t];
  }
}

void band_sums_of(int p, const double *coef, int64_t n, int64_t rows, int32_t r0, int32_t r1,
                  int32_t c0, int32_t c1, double *out) {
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
// (the energy of the used pixels in it), the leverage and the degrees of freedom.
constexpr int kBandStride = terms(kMaxParams) + 4;

struct Layout {
  int64_t n;      // pixels
  int64_t coef;   // offset of the transformed images, (nparams + 1) * n
  int64_t temp;   // one image
  int64_t line;   // rows
  int64_t shares; // (levels of rows + 1) * rows + (levels of cols + 1) * cols
  int64_t bands;  // bands * kBandStride
  int64_t total;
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
  out->n = n;
  out->band_count = int64_t{lr.bands()} * lc.bands();
  out->coef = 0;
  out->temp = (nparams + 1) * n;
  out->line = out->temp + n;
  out->shares = out->line + rows;
  out->bands = out->shares + int64_t{lr.bands()} * rows + int64_t{lc.bands()} * cols;
  out->total = out->bands + out->band_count * kBandStride;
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

} // namespace

bool NoiseWork::reserve(int32_t nparams, int32_t rows, int32_t cols) {
  Layout lay;
  if (!layout_of(nparams, rows, cols, &lay)) {
    return false;
  }
  if (lay.total > capacity) {
    std::free(block);
    block =
        static_cast<double *>(std::malloc(static_cast<std::size_t>(lay.total) * sizeof(double)));
    capacity = block == nullptr ? 0 : lay.total;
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
                       double *covariance) {
  const int p = region.nparams;
  if (errors == nullptr) {
    return false;
  }
  Layout lay;
  if (!layout_of(p, region.rows, region.cols, &lay) || region.data == nullptr ||
      region.model == nullptr || region.jac == nullptr) {
    if (p >= 1 && p <= kMaxParams) {
      nan_errors(errors, covariance, p);
    }
    return false;
  }
  if (!work.reserve(p, region.rows, region.cols)) {
    nan_errors(errors, covariance, p);
    return false;
  }
  const int64_t rows = region.rows, cols = region.cols, n = lay.n;
  const Levels lr(region.rows), lc(region.cols);
  double *coef = work.block + lay.coef;
  double *temp = work.block + lay.temp;
  double *line = work.block + lay.line;
  const double *present = region.present;

  // Each column of J, then the residual, with 0 at the missing pixels: along the rows into temp,
  // then along the columns into its place.
  int64_t used = 0;
  for (int64_t i = 0; i < n; ++i) {
    used += present == nullptr || present[i] != 0.0 ? 1 : 0;
  }
  if (used <= p) {
    nan_errors(errors, covariance, p);
    return false;
  }
  for (int k = 0; k <= p; ++k) {
    const double *src = k < p ? region.jac + k * n : nullptr;
    for (int64_t c = 0; c < cols; ++c) {
      const int64_t at = c * rows;
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t i = at + r;
        const bool use = present == nullptr || present[i] != 0.0;
        line[r] = !use ? 0.0 : src != nullptr ? src[i] : region.model[i] - region.data[i];
      }
      haar_line(line, temp + at, lr);
    }
    haar_columns(temp, coef + k * n, rows, lc);
  }

  // Every band's sums, and J'J as their total.
  const int32_t nr = lr.bands(), nc = lc.bands(), nb = nr * nc;
  const int T = terms(p);
  double *bands = work.block + lay.bands;
  double total[terms(kMaxParams)] = {};
  for (int32_t bc = 0; bc < nc; ++bc) {
    for (int32_t br = 0; br < nr; ++br) {
      double *b = bands + int64_t{bc * nr + br} * kBandStride;
      band_sums_of(p, coef, n, rows, lr.off[br], lr.off[br] + lr.count[br], lc.off[bc],
                   lc.off[bc] + lc.count[bc], b);
      for (int t = 0; t < T; ++t) {
        total[t] += b[t];
      }
    }
  }
  double A[kMaxParams][kMaxParams];
  if (!invert(total, p, A)) {
    nan_errors(errors, covariance, p);
    return false;
  }

  // The used pixels' energy in each band: its count of coefficients when none is missing.
  if (present == nullptr) {
    for (int32_t bc = 0; bc < nc; ++bc) {
      for (int32_t br = 0; br < nr; ++br) {
        bands[int64_t{bc * nr + br} * kBandStride + T + 1] =
            static_cast<double>(lr.count[br]) * static_cast<double>(lc.count[bc]);
      }
    }
  } else {
    double *sr = work.block + lay.shares;
    double *sc = sr + int64_t{nr} * rows;
    band_shares(lr, region.rows, sr);
    band_shares(lc, region.cols, sc);
    for (int32_t b = 0; b < nb; ++b) {
      bands[int64_t{b} * kBandStride + T + 1] = 0.0;
    }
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

  // Degrees of freedom per band: its count less the leverage the fit takes from it; then each
  // pool's variance, the residual's squares over its degrees of freedom.
  int32_t *pool = work.pools;
  double *dof = temp; // per pool: the transformed images are done with
  double *sq = coef;
  for (int32_t b = 0; b < nb; ++b) {
    const double *band = bands + int64_t{b} * kBandStride;
    pool[b] = b;
    dof[b] = band[T + 1] - trace_product(A, band, p);
    sq[b] = band[T];
  }
  pool_bands(nr, nc, pool, dof, sq);

  // J' S J, then the sandwich.
  double meat[terms(kMaxParams)] = {};
  for (int32_t b = 0; b < nb; ++b) {
    const int32_t q = pool[b];
    const double variance = dof[q] > 0.0 ? sq[q] / dof[q] : 0.0;
    const double *band = bands + int64_t{b} * kBandStride;
    for (int t = 0; t < T; ++t) {
      meat[t] += variance * band[t];
    }
  }
  double M[kMaxParams][kMaxParams], AM[kMaxParams][kMaxParams];
  int t = 0;
  for (int k = 0; k < p; ++k) {
    for (int l = k; l < p; ++l) {
      M[k][l] = M[l][k] = meat[t++];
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
        errors[k] = std::sqrt(v);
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
