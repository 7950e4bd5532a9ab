// Whole tables built and freed per call, one parallel region per build and one for the columns.
#include "full_table_model.h"

#include <omp.h>

#include <cmath>

#include "generators.h"
#include "lookup_table.h"

using namespace zerpina;

namespace {

// Evaluates the particle image from three lookup tables that live only for the call. The geometry
// first fixes the ranges of the sinc and J1C tables, then build fills the tables, and the column
// loop only reads them. The scales are therefore read only after the ranges are set.
const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// Each thread fills the block static_block gives it; the barrier ending the region means filling
// is over before true is returned.
bool build(LookupTable &t, double (*generator)(double)) {
  if (!reserve_storage(t)) {
    return false;
  }
#pragma omp parallel
  {
    int64_t start = 0;
    int64_t end = 0;
    static_block(t.count, omp_get_num_threads(), omp_get_thread_num(), &start, &end);
    fill_entries(t, generator, start, end);
  }
  return true;
}

} // namespace

bool full_table_model(const ModelParams &m, double *out) {
  LookupTable sin_t = make_table(SIN_MASK, kSinRange);
  LookupTable sinc_t = make_table(SINC_MASK, kSincRange);
  LookupTable j1c_t = make_table(J1C_MASK, kJ1cRange);
  const double inv = 1.0 / (m.lambda * m.z);
  const double kj = (m.r * kTwoPi) * inv;
  const double ks = kPi * inv;
  const double A = (m.r * m.r) * ks;
  // A NaN N counts as point-sampled, like 0.
  const bool integrated = m.N != 0.0 && !std::isnan(m.N);
  const double kc = integrated ? ((m.N * m.pix) * kPi) * inv : 0.0;
  // N = 2 with pix = 5.5 gives a pitch of 11; N = 0.5 keeps 5.5.
  const double p = (1.0 < m.N) ? m.N * m.pix : m.pix;
  // Five rows give floor(-2.5) = -3, so the pixels run from -3 to 1 pitches.
  const double x0 = std::floor(-static_cast<double>(m.rows) * 0.5) * p;
  const double y0 = std::floor(-static_cast<double>(m.cols) * 0.5) * p;
  // Offsets are linear in the index, so the largest lies at the first or last pixel.
  const double dxmax = std::fmax(std::fabs(m.x - x0), std::fabs((m.x - x0) - (m.rows - 1.0) * p));
  const double dymax = std::fmax(std::fabs(m.y - y0), std::fabs((m.y - y0) - (m.cols - 1.0) * p));
  const double D = std::sqrt(dxmax * dxmax + dymax * dymax);
  // D bounds every rho in the image; one pitch is added as margin.
  set_range(j1c_t, (D + p) * kj);
  if (integrated) {
    set_range(sinc_t, (std::fmax(dxmax, dymax) + p) * kc);
  }
  bool ok = build(sin_t, sine_generator) && build(j1c_t, jinc_generator) &&
            (!integrated || build(sinc_t, sinc_generator));
  if (ok) {
    const double jps = j1c_t.scale * kj;
    const double sps = sin_t.scale * ks;
    const int32_t rows = m.rows;
    const int32_t cols = m.cols;
#pragma omp parallel for schedule(static)
    // Each column is a separate stretch of out, so threads share no element.
    for (int32_t i = 0; i < cols; ++i) {
      const double dy = m.y - (static_cast<double>(i) * p + y0);
      const double dy2 = dy * dy;
      double *col = out + static_cast<int64_t>(i) * rows;
      const double cy = integrated ? table_lookup(sinc_t, std::fabs(dy * kc) * sinc_t.scale) : 1.0;
      const double acy = A * cy;
      for (int32_t j = 0; j < rows; ++j) {
        const double dx = (m.x - x0) - static_cast<double>(j) * p;
        const double rho2 = dx * dx + dy2;
        const double J = table_lookup(j1c_t, jps * std::sqrt(rho2));
        const double S = table_lookup(sin_t, sps * rho2);
        if (integrated) {
          const double cx = table_lookup(sinc_t, std::fabs(kc * dx) * sinc_t.scale);
          col[j] = ((acy * J) * S) * cx;
        } else {
          col[j] = (A * J) * S;
        }
      }
    }
  }
  // Also reached after a failed build, so release_table may get tables that were never filled.
  release_table(sinc_t);
  release_table(sin_t);
  release_table(j1c_t);
  return ok;
}
