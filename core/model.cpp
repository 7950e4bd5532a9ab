// compute_model: geometry, fitted table ranges, and the column loop that fills the image.
#include "model.h"

#include <cmath>
#include <limits>

#include "lookup_table.h"

#if !ZERPINA_FLAVOUR_WINDOWS && defined(_OPENMP)
#include <omp.h>
#define ZERPINA_PARALLEL 1
#else
#define ZERPINA_PARALLEL 0
#endif

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// What the evaluation loop reads: per-call quantities, scales and table storages, all fixed.
struct Evaluation {
  double x, y, x0, y0, p;
  double A, kj, ks, kc;
  double jinc_pos_scale; // (J1cArgToIndex * kj), the Linux grouping of the jinc position
  double sine_pos_scale; // (SinArgToIndex * ks)
  bool integrated;
  int32_t rows, cols;
  double *out;
};

inline double max_of(double a, double b) { return a < b ? b : a; }

// One column, rows in increasing order; the mode is a template argument so the loop has no test.
template <bool Integrated> void evaluate_column(const Evaluation &e, int32_t i) {
  // No rows: the matrix has no elements, and a column offset of a negative count is no address.
  if (e.rows <= 0) {
    return;
  }
  const double *sin_t = Tsintable;
  const double *j1c_t = Tj1ctable;
  const double *sinc_t = Tsinctable;
  const double yi = static_cast<double>(i) * e.p + e.y0;
  const double dy = e.y - yi;
  const double dy2 = dy * dy;
  double *col = e.out + static_cast<int64_t>(i) * e.rows;
  const double cy =
      Integrated ? table_lookup(sinc_t, SINC_MASK, SINC_COUNT, std::fabs(dy * e.kc) * SincArgToIndex)
                 : 1.0;
#if !ZERPINA_FLAVOUR_WINDOWS
  const double xr = e.x - e.x0;
  const double acy = e.A * cy; // (A * Cy) leads the pixel-integrated product
#endif
  for (int32_t j = 0; j < e.rows; ++j) {
#if ZERPINA_FLAVOUR_WINDOWS
    const double dx = e.x - (static_cast<double>(j) * e.p + e.x0);
#else
    const double dx = xr - static_cast<double>(j) * e.p;
#endif
    const double rho2 = dx * dx + dy2;
    const double rho = std::sqrt(rho2);
#if ZERPINA_FLAVOUR_WINDOWS
    const double J = table_lookup(j1c_t, J1C_MASK, J1C_COUNT, (rho * e.kj) * J1cArgToIndex);
    const double S = table_lookup(sin_t, SIN_MASK, SIN_COUNT, (rho2 * e.ks) * SinArgToIndex);
#else
    const double J = table_lookup(j1c_t, J1C_MASK, J1C_COUNT, e.jinc_pos_scale * rho);
    const double S = table_lookup(sin_t, SIN_MASK, SIN_COUNT, e.sine_pos_scale * rho2);
#endif
    if (Integrated) {
      const double cx =
          table_lookup(sinc_t, SINC_MASK, SINC_COUNT, std::fabs(e.kc * dx) * SincArgToIndex);
#if ZERPINA_FLAVOUR_WINDOWS
      col[j] = (((e.A * J) * S) * cy) * cx;
#else
      col[j] = ((acy * J) * S) * cx;
#endif
    } else {
      col[j] = (e.A * J) * S;
    }
  }
}

void evaluate_columns(const Evaluation &e, int64_t start, int64_t end) {
  for (int64_t i = start; i < end; ++i) {
    if (e.integrated) {
      evaluate_column<true>(e, static_cast<int32_t>(i));
    } else {
      evaluate_column<false>(e, static_cast<int32_t>(i));
    }
  }
}

void release_tables() {
  delete_sinctable();
  delete_sintable();
  delete_j1ctable();
}

} // namespace

bool compute_model(const ModelParams &params, double *out) {
  Evaluation e;
  e.x = params.x;
  e.y = params.y;
  e.rows = params.rows;
  e.cols = params.cols;
  e.out = out;
  const double lz = params.lambda * params.z;
#if ZERPINA_FLAVOUR_WINDOWS
  e.kj = (params.r * kTwoPi) / lz;
  e.ks = kPi / lz;
  e.A = ((params.r * kPi) * params.r) / lz;
  e.integrated = params.N != 0.0; // NaN compares unequal: pixel-integrated, all NaN
  e.kc = e.integrated ? ((params.N * kPi) * params.pix) / lz : 0.0;
#else
  const double inv = 1.0 / lz;
  e.kj = (params.r * kTwoPi) * inv;
  e.ks = kPi * inv;
  e.A = (params.r * params.r) * e.ks;
  e.integrated = params.N != 0.0 && !std::isnan(params.N); // NaN: point-sampled
  e.kc = e.integrated ? ((params.N * params.pix) * kPi) * inv : 0.0;
#endif
  e.p = (1.0 < params.N) ? params.N * params.pix : params.pix;

  // Counts go to double before negating or subtracting, so no 32-bit overflow is possible.
  const double rows_d = static_cast<double>(e.rows);
  const double cols_d = static_cast<double>(e.cols);
  e.x0 = std::floor(-rows_d * 0.5) * e.p;
  e.y0 = std::floor(-cols_d * 0.5) * e.p;
  const double dxmax = max_of(std::fabs(e.x - e.x0), std::fabs((e.x - e.x0) - (rows_d - 1.0) * e.p));
  const double dymax = max_of(std::fabs(e.y - e.y0), std::fabs((e.y - e.y0) - (cols_d - 1.0) * e.p));
  const double D = std::sqrt(dxmax * dxmax + dymax * dymax);

  set_range(j1c_table, (D + e.p) * e.kj);
  if (e.integrated) {
    set_range(sinc_table, (max_of(dxmax, dymax) + e.p) * e.kc);
  }
  e.jinc_pos_scale = J1cArgToIndex * e.kj;
  e.sine_pos_scale = SinArgToIndex * e.ks;

  init_sintable();
  init_j1ctable();
  if (e.integrated) {
    init_sinctable();
  }
  const bool built = Tsintable != nullptr && Tj1ctable != nullptr &&
                     (!e.integrated || Tsinctable != nullptr);
  if (!built) {
    release_tables();
    const int64_t n = static_cast<int64_t>(e.rows > 0 ? e.rows : 0) * (e.cols > 0 ? e.cols : 0);
    for (int64_t k = 0; k < n; ++k) {
      out[k] = std::numeric_limits<double>::quiet_NaN();
    }
    return false;
  }

#if ZERPINA_PARALLEL
  const int32_t cols = e.cols;
#pragma omp parallel
  {
    int64_t start = 0;
    int64_t end = 0;
    static_block(cols, omp_get_num_threads(), omp_get_thread_num(), &start, &end);
    evaluate_columns(e, start, end);
  }
#else
  evaluate_columns(e, 0, e.cols);
#endif

  release_tables();
  return true;
}
