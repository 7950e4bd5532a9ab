// The start search: a grid evenly spaced in 1/z by log-spaced radii at a given centre, the
// amplitude and the offset of each node solved in closed form, refined off the grid.
#include "fit.h"
#include "fit_workspace.h"
#include "opaque.h"

#include "generators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zerpina {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

void set_nan(double start[kFitMaxParams]) {
  for (int i = 0; i < kFitMaxParams; ++i) {
    start[i] = kNaN;
  }
}

// Four pixels at a time in two pairs of lanes, each lane summed in one fixed order: the same bits
// for every thread count.
typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double *p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline double lanes(Pair a, Pair b) { return (a[0] + a[1]) + (b[0] + b[1]); }

// The node's image up to its amplitude is g = J T over the present pixels; with a and c solved,
// the sum of squares explained is (g'd)^2 / (g'g - (1'g)^2 / n), d the data less its mean.
double explained(const double *J, const double *T, const double *d, int64_t n) {
  Pair sg0 = {}, sg1 = {}, sgg0 = {}, sgg1 = {}, sgd0 = {}, sgd1 = {};
  int64_t i = 0;
  for (; i + 3 < n; i += 4) {
    const Pair g0 = load_pair(J + i) * load_pair(T + i);
    const Pair g1 = load_pair(J + i + 2) * load_pair(T + i + 2);
    sg0 += g0;
    sg1 += g1;
    sgg0 += g0 * g0;
    sgg1 += g1 * g1;
    sgd0 += g0 * load_pair(d + i);
    sgd1 += g1 * load_pair(d + i + 2);
  }
  double tg = lanes(sg0, sg1), tgg = lanes(sgg0, sgg1), tgd = lanes(sgd0, sgd1);
  for (; i < n; ++i) {
    const double g = J[i] * T[i];
    tg += g;
    tgg += g * g;
    tgd += g * d[i];
  }
  const double sxx = tgg - tg * (tg / static_cast<double>(n));
  const double e = sxx > 0.0 ? tgd * (tgd / sxx) : 0.0;
  return std::isfinite(e) ? e : -1.0;
}

// jinc(u) = J1(u) / u by linear interpolation in a table over [0, umax] that one search fills.
struct JincTable {
  double *entry;
  int64_t count;
  double scale; // entries per unit of u
  double at(double u) const {
    const double pos = u * scale;
    if (!(pos < static_cast<double>(count - 1))) {
      return pos >= 0.0 ? entry[count - 1] : kNaN;
    }
    const int64_t i = static_cast<int64_t>(pos);
    const double f = pos - static_cast<double>(i);
    return entry[i] + f * (entry[i + 1] - entry[i]);
  }
};

// The exact model's a and c at (x, y, z, r) by least squares over the present pixels, and the sum
// of squares they explain; false where there is no unique, finite, nonzero a.
bool solve_linear(const FitRegions &regions, const RegionPixels &px, const double q[4],
                  FitWorkspace *ws, bool *tables, double *a, double *c, double *explained_out) {
  const ModelParams mp{q[0],           q[1],      q[2],         q[3],        regions.pix,
                       regions.lambda, regions.N, regions.rows, regions.cols};
  if (!compute_model(mp, ws->image, ws->tables.model)) {
    *tables = false;
    return false;
  }
  double sg = 0.0, sgg = 0.0, sd = 0.0, sgd = 0.0;
  for (int64_t i = 0; i < px.total; ++i) {
    const double g = px.present == nullptr ? ws->image[i] : ws->image[i] * px.present[i];
    sg += g;
    sgg += g * g;
    sd += px.data[i];
    sgd += g * px.data[i];
  }
  const double n = static_cast<double>(px.used);
  const double sxx = sgg - sg * (sg / n);
  const double sxy = sgd - sg * (sd / n);
  *a = sxy / sxx;
  *c = (sd - *a * sg) / n;
  *explained_out = sxy * *a;
  return sxx > 0.0 && std::isfinite(*a) && std::isfinite(*c) && *a != 0.0 &&
         std::isfinite(*explained_out);
}

// The offset of a parabola's vertex through (-1, lo), (0, mid), (1, hi), within half a node; 0
// where the three do not bend down.
double vertex(double lo, double mid, double hi) {
  const double bend = lo - 2.0 * mid + hi;
  if (!(bend < 0.0) || lo < 0.0 || hi < 0.0) {
    return 0.0;
  }
  const double t = 0.5 * (lo - hi) / bend;
  return t < -0.5 ? -0.5 : (t > 0.5 ? 0.5 : t);
}

// Above this Fresnel number r^2 / (lambda z) the far-field form the interference search matches
// departs from the opaque image enough to lead it to a false minimum (too far, too small).
constexpr double kOpaqueRefineFresnel = 0.05;
// Above this one the far-field start may be that of a disc far nearer and larger (below).
constexpr double kOpaqueWideFresnel = 0.1;

// The opaque model's sum of squares explained at (x, y, z, r), its c = d'I / I'I by least
// squares over the present pixels, into *c; -1 where there is no image or no finite c.
double opaque_explained(const FitRegions &regions, const RegionPixels &px, double x, double y,
                        double z, double r, FitWorkspace *ws, double *c) {
  const ModelParams mp{x,           y, z, r, regions.pix, regions.lambda, regions.N, regions.rows,
                       regions.cols};
  if (!compute_opaque_model(mp, ws->image, ws->opaque)) {
    return -1.0;
  }
  double sii = 0.0, sid = 0.0;
  for (int64_t i = 0; i < px.total; ++i) {
    const double g = px.present == nullptr ? ws->image[i] : ws->image[i] * px.present[i];
    sii += g * g;
    sid += g * px.data[i];
  }
  *c = sid / sii;
  const double e = sid * *c;
  return sii > 0.0 && std::isfinite(*c) && std::isfinite(e) ? e : -1.0;
}

// The interference search's start refined with the opaque model itself where the particle is
// near: a grid in log z and log r reaching toward nearer and larger (where the far-field search's
// false minimum leaves the truth), then the best of eight neighbours at halving steps. The
// interference start is kept unless a node explains more.
} // namespace

void refine_opaque_start(const FitRegions &regions, int32_t k, const EstimateRanges &ranges,
                         double start[kFitMaxParams], FitWorkspace *ws) {
  if (start == nullptr || ws == nullptr || regions.data == nullptr || k < 0 || k >= regions.count ||
      regions.rows <= 0 || regions.cols <= 0) {
    return;
  }
  const double z0 = start[2], r0 = start[3];
  if (!(r0 * r0 / (regions.lambda * z0) > kOpaqueRefineFresnel) || !std::isfinite(start[0]) ||
      !std::isfinite(start[1]) || !std::isfinite(z0) || !std::isfinite(r0)) {
    return;
  }
  const int64_t pixels = static_cast<int64_t>(regions.rows) * static_cast<int64_t>(regions.cols);
  RegionPixels px;
  if (!region_pixels_of(regions.data + static_cast<int64_t>(k) * pixels, pixels, ws, &px)) {
    return;
  }
  const double x = start[0], y = start[1];
  const auto at = [&](double lz, double lr, double *c) {
    const double z = std::exp(lz), r = std::exp(lr);
    if (!(z >= ranges.zmin && z <= ranges.zmax && r >= ranges.rmin && r <= ranges.rmax)) {
      return -1.0;
    }
    return opaque_explained(regions, px, x, y, z, r, ws, c);
  };
  double c_best = kNaN;
  double lz_best = std::log(z0), lr_best = std::log(r0);
  double e_best = at(lz_best, lr_best, &c_best);
  // z factors 0.45 to 1.05, r factors 0.9 to 2, log-spaced; then kRounds of halving steps. Above
  // kOpaqueWideFresnel the far-field search's start can be the false minimum of a disc of a
  // Fresnel number up to ten times its own (z 3-4 times too far, r 1.6-1.7 times too small):
  // the grid reaches z factors of 0.2 and r factors of 2.2, at steps of about a tenth in log.
  const bool wide = r0 * r0 / (regions.lambda * z0) > kOpaqueWideFresnel;
  const int32_t kZ = wide ? 18 : 7, kR = wide ? 10 : 6;
  constexpr int32_t kRounds = 4; // the fit polishes the rest
  const double z_lo = std::log(wide ? 0.2 : 0.45), z_hi = std::log(1.05);
  const double r_lo = std::log(0.9), r_hi = std::log(wide ? 2.2 : 2.0);
  const double step_z = (z_hi - z_lo) / (kZ - 1), step_r = (r_hi - r_lo) / (kR - 1);
  const double lz0 = lz_best, lr0 = lr_best;
  for (int32_t i = 0; i < kZ; ++i) {
    for (int32_t j = 0; j < kR; ++j) {
      double c = kNaN;
      const double lz = lz0 + z_lo + step_z * i, lr = lr0 + r_lo + step_r * j;
      const double e = at(lz, lr, &c);
      if (e > e_best) {
        e_best = e;
        lz_best = lz;
        lr_best = lr;
        c_best = c;
      }
    }
  }
  double hz = 0.5 * step_z, hr = 0.5 * step_r;
  for (int32_t round = 0; round < kRounds; ++round) {
    double lz_next = lz_best, lr_next = lr_best, e_next = e_best, c_next = c_best;
    for (int32_t a = -1; a <= 1; ++a) {
      for (int32_t b = -1; b <= 1; ++b) {
        if (a == 0 && b == 0) {
          continue;
        }
        double c = kNaN;
        const double lz = lz_best + a * hz, lr = lr_best + b * hr;
        const double e = at(lz, lr, &c);
        if (e > e_next) {
          e_next = e;
          lz_next = lz;
          lr_next = lr;
          c_next = c;
        }
      }
    }
    lz_best = lz_next;
    lr_best = lr_next;
    e_best = e_next;
    c_best = c_next;
    hz *= 0.5;
    hr *= 0.5;
  }
  if (e_best > 0.0 && std::isfinite(c_best) && c_best > 0.0) {
    start[2] = std::exp(lz_best);
    start[3] = std::exp(lr_best);
    start[5] = c_best;
  }
}

namespace {

// The opaque model's start: the interference search's x, y, z, r, with c its offset (the
// background) and a = -4 c, the opaque image's far-field amplitude (which an opaque fit ignores),
// refined with the opaque model for a near particle. The search's amplitude takes either sign, so
// the dark fringes of an opaque particle find it.
bool opaque_start(const FitRegions &regions, int32_t k, double x, double y,
                  const EstimateRanges &ranges, double start[kFitMaxParams], FitWorkspace *ws) {
  if (regions.model != kModelOpaque) {
    set_nan(start);
    return false;
  }
  FitRegions interference = regions;
  interference.model = kModelInterference;
  if (!estimate_start(interference, k, x, y, ranges, start, ws)) {
    return false;
  }
  refine_opaque_start(regions, k, ranges, start, ws);
  start[4] = -4.0 * start[5];
  return true;
}

} // namespace

// The pattern's phase is pi rho^2 / (lambda z), so the z nodes are evenly spaced in 1/z: every
// step changes the fringes by the same amount, wherever the range lies. Its envelope jinc(2 pi r
// rho / (lambda z)) depends on r / z: the radii are log-spaced, and r / z nodes are shared by all
// distances, so that each jinc image is computed once. Each node's image is then one product per
// pixel of a sine image (kept from node to node by a rotation) and a jinc image; the best
// column's peak is then refined off the grid.
bool search_start(const FitRegions &regions, int32_t k, double x, double y,
                  const EstimateRanges &ranges, double phase_step, double start[kFitMaxParams],
                  FitWorkspace *ws) {
  if (start == nullptr) {
    return false;
  }
  set_nan(start);
  if (regions.model != kModelInterference || ws == nullptr || k < 0 || k >= regions.count ||
      regions.data == nullptr || regions.rows <= 0 || regions.cols <= 0) {
    return false;
  }
  const int64_t pixels = static_cast<int64_t>(regions.rows) * static_cast<int64_t>(regions.cols);
  const double *data = regions.data + static_cast<int64_t>(k) * pixels;
  const double scalars[9] = {x,           y,           ranges.zmin,    ranges.zmax, ranges.rmin,
                             ranges.rmax, regions.pix, regions.lambda, regions.N};
  if (!all_finite(scalars, 9) || !(ranges.zmin > 0.0) || !(ranges.rmin > 0.0) ||
      ranges.zmin > ranges.zmax || ranges.rmin > ranges.rmax) {
    return false;
  }
  // Missing (non-finite) pixels are left out, as in the fit that the start is for.
  RegionPixels px;
  if (!ws->reserve(pixels) || !region_pixels_of(data, pixels, ws, &px) ||
      px.used <= kFitMaxParams) {
    return false;
  }
  const int64_t n = px.used;
  const int32_t rows = regions.rows, cols = regions.cols;
  const double lambda = regions.lambda, N = regions.N;
  const bool integrated = N != 0.0;

  // The nodes: nz values of w = 1/z, evenly spaced; radii log-spaced by the ratio ratio.
  const double w_lo = 1.0 / ranges.zmax, w_hi = 1.0 / ranges.zmin;
  int32_t nz = ranges.zmin == ranges.zmax ? 1 : kEstimateZNodes;
  if (nz > 1 && phase_step > 0.0) {
    // Enough nodes that the phase at the region's farthest corner from (x, y) moves by at most
    // phase_step from one to the next.
    const double p = 1.0 < regions.N ? regions.N * regions.pix : regions.pix;
    const double gx = std::floor(-static_cast<double>(regions.rows) * 0.5) * p;
    const double gy = std::floor(-static_cast<double>(regions.cols) * 0.5) * p;
    const double ex = std::max(std::fabs(x - gx), std::fabs(x - (gx + (regions.rows - 1) * p)));
    const double ey = std::max(std::fabs(y - gy), std::fabs(y - (gy + (regions.cols - 1) * p)));
    const double turn = (kPi / regions.lambda) * (ex * ex + ey * ey) * (w_hi - w_lo) / phase_step;
    nz = turn < static_cast<double>(kEstimateZNodes)
             ? std::max(kLeastZNodes, static_cast<int32_t>(std::ceil(turn)) + 1)
             : kEstimateZNodes;
  }
  const double dw = nz > 1 ? (w_hi - w_lo) / static_cast<double>(nz - 1) : 0.0;
  const int32_t nr = ranges.rmin == ranges.rmax ? 1 : kEstimateRNodes;
  const double log_ratio =
      nr > 1 ? std::log(ranges.rmax / ranges.rmin) / static_cast<double>(nr - 1) : 0.0;
  // Shared r / z nodes v_m = rmin w_lo ratio^m; distance k uses those with rmin <= v / w <= rmax.
  // Where they would be too many (ranges over many decades, large regions), each distance
  // computes the jinc images of its own radii instead.
  const double span = nr > 1 ? std::log(w_hi / w_lo) / log_ratio : 0.0;
  const bool shared = nr > 1 && span < 4.0 * kEstimateRNodes &&
                      (span + nr + 1.0) * static_cast<double>(n) < 8.0 * 1024 * 1024;
  const int32_t nv = shared ? static_cast<int32_t>(std::ceil(span)) + nr + 1 : nr;
  if (!std::isfinite(dw) || !std::isfinite(log_ratio) || !std::isfinite(w_lo) ||
      !std::isfinite(w_hi) || w_lo <= 0.0) {
    return false;
  }

  // Per-pixel factors of the present pixels, in one block: rho, d, cos, sin, their rotation, the
  // z node's factor, row and column; the per-row and per-column sincs; the jinc images and
  // their table; the explained sums of every node.
  const int64_t table_count = 8192;
  const int64_t need = 10 * n + rows + cols + static_cast<int64_t>(nv) * n + table_count +
                       static_cast<int64_t>(nz) * nv;
  if (!ws->reserve_search(need)) {
    return false;
  }
  double *rho = ws->search, *d = rho + n, *cs = d + n, *sn = cs + n, *rc = sn + n, *rs = rc + n;
  double *T = rs + n, *row_of = T + n, *col_of = row_of + n, *sx = col_of + n, *sy = sx + rows;
  double *alpha = sy + cols, *J = alpha + n, *table_entries = J + static_cast<int64_t>(nv) * n;
  double *E = table_entries + table_count;

  // The model's grid (the pitch widened for N > 1) and each present pixel's offsets.
  const double p = 1.0 < N ? N * regions.pix : regions.pix;
  const double x0 = std::floor(-static_cast<double>(rows) * 0.5) * p;
  const double y0 = std::floor(-static_cast<double>(cols) * 0.5) * p;
  double dsum = 0.0, rho_max = 0.0;
  {
    int64_t m = 0;
    for (int32_t i = 0; i < cols; ++i) {
      const double dy = y - (static_cast<double>(i) * p + y0);
      for (int32_t j = 0; j < rows; ++j) {
        const int64_t at = static_cast<int64_t>(i) * rows + j;
        if (px.present != nullptr && px.present[at] == 0.0) {
          continue;
        }
        const double dx = (x - x0) - static_cast<double>(j) * p;
        const double rho2 = dx * dx + dy * dy;
        rho[m] = std::sqrt(rho2);
        rho_max = rho[m] > rho_max ? rho[m] : rho_max;
        d[m] = px.data[at];
        dsum += d[m];
        alpha[m] = (kPi / lambda) * rho2; // phase per unit of w
        cs[m] = std::cos(alpha[m] * w_lo);
        sn[m] = std::sin(alpha[m] * w_lo);
        rc[m] = std::cos(alpha[m] * dw);
        rs[m] = std::sin(alpha[m] * dw);
        row_of[m] = static_cast<double>(j);
        col_of[m] = static_cast<double>(i);
        ++m;
      }
    }
  }
  const double dmean = dsum / static_cast<double>(n);
  for (int64_t i = 0; i < n; ++i) {
    d[i] -= dmean;
  }

  // The jinc table over every argument the nodes reach.
  const double v_top =
      (shared ? ranges.rmin * w_lo * std::exp(log_ratio * (nv - 1)) : ranges.rmax * w_hi);
  const double umax = (2.0 * kPi / lambda) * v_top * rho_max * 2.0; // room for the refinement
  if (!std::isfinite(umax)) {
    return false;
  }
  JincTable jinc{table_entries, table_count, umax > 0.0 ? (table_count - 1) / umax : 0.0};
  for (int64_t i = 0; i < table_count; ++i) {
    table_entries[i] = jinc_generator(umax > 0.0 ? static_cast<double>(i) / jinc.scale : 0.0);
  }
  const auto fill_jinc = [&](double v, double *out) {
    const double kv = (2.0 * kPi / lambda) * v;
    for (int64_t i = 0; i < n; ++i) {
      out[i] = jinc.at(kv * rho[i]);
    }
  };
  // Node m of distance iz: its r / z (shared) or its radius.
  const auto node_v = [&](int32_t m) { return ranges.rmin * w_lo * std::exp(log_ratio * m); };
  const auto node_r = [&](int32_t m) {
    return m == nr - 1 ? ranges.rmax : ranges.rmin * std::exp(log_ratio * m);
  };
  const auto first_m = [&](double w) {
    const double f = std::log(w / w_lo) / log_ratio;
    return static_cast<int32_t>(std::ceil(f - 1e-9));
  };
  if (shared) {
    for (int32_t m = 0; m < nv; ++m) {
      fill_jinc(node_v(m), J + static_cast<int64_t>(m) * n);
    }
  }

  // The z node's factor into out: the sine, times the sincs of the pixel-integrated mode.
  const auto z_factor = [&](double w, const double *sine, double *out) {
    if (!integrated) {
      if (out != sine) {
        std::memcpy(out, sine, static_cast<std::size_t>(n) * sizeof(double));
      }
      return;
    }
    const double kc = ((N * regions.pix) * kPi) * (w / lambda);
    for (int32_t j = 0; j < rows; ++j) {
      sx[j] = sinc_generator(std::fabs(kc * ((x - x0) - static_cast<double>(j) * p)));
    }
    for (int32_t i = 0; i < cols; ++i) {
      sy[i] = sinc_generator(std::fabs(kc * (y - (static_cast<double>(i) * p + y0))));
    }
    for (int64_t i = 0; i < n; ++i) {
      out[i] = sine[i] * sx[static_cast<int64_t>(row_of[i])] * sy[static_cast<int64_t>(col_of[i])];
    }
  };

  double best = -1.0;
  int32_t best_z = -1, best_m = -1;
  for (int64_t i = 0; i < static_cast<int64_t>(nz) * nv; ++i) {
    E[i] = -1.0;
  }
  [[maybe_unused]] CallingThreadOnly one;
  for (int32_t iz = 0; iz < nz; ++iz) {
    const double w = iz == nz - 1 ? w_hi : w_lo + dw * iz;
    z_factor(w, sn, T);
    const int32_t m_lo = shared ? first_m(w) : 0;
    for (int32_t j = 0; j < nr; ++j) {
      const int32_t m = m_lo + j;
      if (m >= nv || (shared && node_v(m) / w > ranges.rmax * (1.0 + 1e-9))) {
        break;
      }
      const double *Jm = J + static_cast<int64_t>(m) * n;
      if (!shared) {
        fill_jinc(node_r(m) * w, J);
        Jm = J;
      }
      const double e = explained(Jm, T, d, n);
      E[static_cast<int64_t>(iz) * nv + m] = e;
      if (e > best) {
        best = e;
        best_z = iz;
        best_m = m;
      }
    }
    // On to the next distance: rotate every pixel's phase by alpha dw.
    for (int64_t i = 0; i < n; ++i) {
      const double c = cs[i] * rc[i] - sn[i] * rs[i];
      sn[i] = sn[i] * rc[i] + cs[i] * rs[i];
      cs[i] = c;
    }
  }
  if (best_z < 0) {
    return false;
  }

  // At high signal to noise the ridge of the sum explained is far narrower in 1/z than the
  // nodes' spacing, and which radius happens to have a node nearest the ridge decides the grid's
  // best. So each r (or r / z) column's peak over 1/z is taken from a parabola through its best
  // node and the two beside it, and the column with the highest peak wins.
  double best_peak = -1.0, w_peak = 0.0;
  for (int32_t m = 0; m < nv; ++m) {
    int32_t kb = -1;
    for (int32_t iz = 0; iz < nz; ++iz) {
      const double e = E[static_cast<int64_t>(iz) * nv + m];
      if (e >= 0.0 && (kb < 0 || e > E[static_cast<int64_t>(kb) * nv + m])) {
        kb = iz;
      }
    }
    if (kb < 0) {
      continue;
    }
    const double mid = E[static_cast<int64_t>(kb) * nv + m];
    const double lo = kb > 0 ? E[static_cast<int64_t>(kb - 1) * nv + m] : -1.0;
    const double hi = kb + 1 < nz ? E[static_cast<int64_t>(kb + 1) * nv + m] : -1.0;
    const double t = vertex(lo, mid, hi);
    const double bend = lo - 2.0 * mid + hi;
    const double peak = t != 0.0 ? mid - 0.125 * (lo - hi) * (lo - hi) / bend : mid;
    if (peak > best_peak) {
      best_peak = peak;
      best_z = kb;
      best_m = m;
      w_peak = (kb == nz - 1 ? w_hi : w_lo + dw * kb) + t * dw;
    }
  }
  const double w_node = best_z == nz - 1 ? w_hi : w_lo + dw * best_z;
  const double r_node = shared ? node_v(best_m) / w_node : node_r(best_m);
  // The grid's phases are done with: cs holds one distance's sines, sn, rc and rs the z factors
  // of the distances a round of the pattern below tries (its w less a step, its own, and more),
  // each computed once for the radii that share it.
  double *sine = cs;
  const auto factor_at = [&](double w, double *out) {
    double *into = integrated ? sine : out;
    for (int64_t i = 0; i < n; ++i) {
      into[i] = std::sin(alpha[i] * w);
    }
    z_factor(w, into, out);
  };
  const auto in_range = [&](double w, double r) {
    return w >= w_lo * (1.0 - 1e-12) && w <= w_hi * (1.0 + 1e-12) && r >= ranges.rmin &&
           r <= ranges.rmax;
  };
  const auto explained_at = [&](double w, double r, const double *factor) {
    fill_jinc(r * w, J);
    return explained(J, factor, d, n);
  };
  double *factors[3] = {sn, rc, rs};
  double w_top = w_node, r_top = r_node, e_top = E[static_cast<int64_t>(best_z) * nv + best_m];
  bool top_ready = false; // factors[1] holds w_top's
  {
    const double r_peak = shared ? node_v(best_m) / w_peak : node_r(best_m);
    double e_peak = -1.0;
    if (w_peak != w_node && in_range(w_peak, r_peak)) {
      factor_at(w_peak, factors[1]);
      e_peak = explained_at(w_peak, r_peak, factors[1]);
    }
    if (e_peak > e_top) {
      w_top = w_peak;
      r_top = r_peak;
      e_top = e_peak;
      top_ready = true;
    }
  }
  // Then a local pattern: the best of eight neighbours at half the node spacing in 1/z and log r,
  // then at a quarter, and so on; a point off the ridge in 1/z leans on r, so the two move
  // together.
  double step_w = 0.5 * dw, step_r = 0.5 * log_ratio;
  // A coarser grid of distances refines for more rounds, down to the full grid's last step.
  int32_t rounds = kEstimateRefinements;
  for (int32_t m = nz; nz > 1 && m < kEstimateZNodes; m *= 2) {
    ++rounds;
  }
  for (int32_t round = 0; round < rounds && (step_w > 0.0 || step_r > 0.0); ++round) {
    double w_next = w_top, r_next = r_top, e_next = e_top;
    int32_t a_next = 0;
    bool ready[3] = {false, top_ready, false};
    for (int32_t a = -1; a <= 1; ++a) {
      for (int32_t b = -1; b <= 1; ++b) {
        if ((a == 0 && b == 0) || (a != 0 && step_w == 0.0) || (b != 0 && step_r == 0.0)) {
          continue;
        }
        const double w = w_top + a * step_w, r = r_top * std::exp(b * step_r);
        if (!in_range(w, r)) {
          continue;
        }
        if (!ready[a + 1]) {
          factor_at(w, factors[a + 1]);
          ready[a + 1] = true;
        }
        const double e = explained_at(w, r, factors[a + 1]);
        if (e > e_next) {
          w_next = w;
          r_next = r;
          e_next = e;
          a_next = a;
        }
      }
    }
    // The winner's z factor is the next round's own.
    std::swap(factors[1], factors[a_next + 1]);
    top_ready = ready[a_next + 1];
    w_top = w_next;
    r_top = r_next;
    e_top = e_next;
    step_w *= 0.5;
    step_r *= 0.5;
  }
  const double z_top = 1.0 / w_top;
  const bool moved = w_top != w_node || r_top != r_node;

  // a and c of the exact model at the node and at the refined point: the better of the two.
  bool tables = true;
  double a_node = kNaN, c_node = kNaN, e_node = -1.0, a_top = kNaN, c_top = kNaN;
  const double q_node[4] = {x, y, 1.0 / w_node, r_node};
  const double q_top[4] = {x, y, z_top, r_top};
  const bool ok_node = solve_linear(regions, px, q_node, ws, &tables, &a_node, &c_node, &e_node);
  const bool ok_top =
      tables && moved && solve_linear(regions, px, q_top, ws, &tables, &a_top, &c_top, &e_top);
  if (!tables || (!ok_node && !ok_top)) {
    return false;
  }
  const bool top = ok_top && (!ok_node || e_top > e_node);
  const double result[kFitMaxParams] = {x,
                                        y,
                                        top ? z_top : q_node[2],
                                        top ? r_top : r_node,
                                        top ? a_top : a_node,
                                        top ? c_top : c_node};
  if (!all_finite(result, kFitMaxParams)) {
    return false; // a start that is not finite is no start
  }
  std::memcpy(start, result, sizeof result);
  return true;
}

bool estimate_start(const FitRegions &regions, int32_t k, double x, double y,
                    const EstimateRanges &ranges, double start[kFitMaxParams], FitWorkspace *ws) {
  if (start != nullptr && regions.model != kModelInterference) {
    return opaque_start(regions, k, x, y, ranges, start, ws);
  }
  return search_start(regions, k, x, y, ranges, 0.0, start, ws);
}

bool estimate_starts(const FitRegions &regions, const double *centres, const EstimateRanges &ranges,
                     double *starts, bool *ok, int32_t nthreads) {
  const int32_t count = regions.count;
  if (count <= 0 || centres == nullptr || starts == nullptr) {
    return true;
  }
  // A null workspace leaves the start NaN and not done.
  return for_each_region(count, nthreads, [&](int32_t k, FitWorkspace *ws) {
    const bool done =
        estimate_start(regions, k, centres[2 * int64_t{k}], centres[2 * int64_t{k} + 1], ranges,
                       starts + int64_t{k} * kFitMaxParams, ws);
    if (ok != nullptr) {
      ok[k] = done;
    }
  });
}

} // namespace zerpina
