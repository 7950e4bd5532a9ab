// The coarse start search: a grid over z and r at a given centre, with the amplitude and the
// offset of each node solved in closed form, for one region or a batch over threads.
#include "fit.h"
#include "fit_workspace.h"

#include <cmath>
#include <limits>

namespace zerpina {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void set_nan(double start[kFitMaxParams]) {
  for (int i = 0; i < kFitMaxParams; ++i) {
    start[i] = kNaN;
  }
}

// Node i of count from lo to hi, the ends exact: log-spaced (z) or evenly spaced (r).
double log_node(double lo, double hi, int32_t i, int32_t count) {
  if (i == 0) {
    return lo;
  }
  if (i == count - 1) {
    return hi;
  }
  return lo * std::pow(hi / lo, static_cast<double>(i) / static_cast<double>(count - 1));
}

double even_node(double lo, double hi, int32_t i, int32_t count) {
  if (i == count - 1) {
    return hi;
  }
  return lo + (hi - lo) * (static_cast<double>(i) / static_cast<double>(count - 1));
}

} // namespace

bool estimate_start(const FitRegions &regions, int32_t k, double x, double y,
                    const EstimateRanges &ranges, double start[kFitMaxParams], FitWorkspace *ws) {
  if (start == nullptr) {
    return false;
  }
  set_nan(start);
  if (ws == nullptr || k < 0 || k >= regions.count || regions.data == nullptr ||
      regions.rows <= 0 || regions.cols <= 0) {
    return false;
  }
  const int64_t pixels = static_cast<int64_t>(regions.rows) * static_cast<int64_t>(regions.cols);
  const double *data = regions.data + static_cast<int64_t>(k) * pixels;
  const double scalars[9] = {x,           y,           ranges.zmin,    ranges.zmax, ranges.rmin,
                             ranges.rmax, regions.pix, regions.lambda, regions.N};
  if (!all_finite(scalars, 9) || !(ranges.zmin > 0.0) || !(ranges.rmin > 0.0) ||
      ranges.zmin > ranges.zmax || ranges.rmin > ranges.rmax || !all_finite(data, pixels)) {
    return false;
  }
  if (!ws->reserve(pixels)) {
    return false;
  }
  // The data's centred sums, shared by every node.
  double dsum = 0.0;
  for (int64_t i = 0; i < pixels; ++i) {
    dsum += data[i];
  }
  const double n = static_cast<double>(pixels);
  const double dmean = dsum / n;

  bool found = false;
  double best = -1.0; // explained sum of squares of the best node
  double best_z = kNaN, best_r = kNaN, best_a = kNaN, best_c = kNaN;
  bool tables = true;
  [[maybe_unused]] CallingThreadOnly one;
  for (int32_t iz = 0; iz < kEstimateZNodes && tables; ++iz) {
    const double z = log_node(ranges.zmin, ranges.zmax, iz, kEstimateZNodes);
    for (int32_t ir = 0; ir < kEstimateRNodes && tables; ++ir) {
      const double r = even_node(ranges.rmin, ranges.rmax, ir, kEstimateRNodes);
      const ModelParams mp{
          x, y, z, r, regions.pix, regions.lambda, regions.N, regions.rows, regions.cols};
      tables = compute_model(mp, ws->image, ws->tables.model);
      if (!tables) {
        break; // a table could not be allocated: no estimate
      }
      // Least squares of data ~ c + a g: a = Sxy / Sxx over centred sums.
      const double *g = ws->image;
      double gsum = 0.0, gg = 0.0, gd = 0.0;
      for (int64_t i = 0; i < pixels; ++i) {
        gsum += g[i];
        gg += g[i] * g[i];
        gd += g[i] * (data[i] - dmean);
      }
      const double gmean = gsum / n;
      const double sxx = gg - gsum * gmean;
      if (!std::isfinite(sxx) || !std::isfinite(gd)) {
        continue;
      }
      const double a = sxx > 0.0 ? gd / sxx : 0.0;
      const double explained = sxx > 0.0 ? gd * a : 0.0;
      if (explained > best) {
        found = true;
        best = explained;
        best_z = z;
        best_r = r;
        best_a = a;
        best_c = dmean - a * gmean;
      }
    }
  }
  if (!found || !tables) {
    return false;
  }
  start[0] = x;
  start[1] = y;
  start[2] = best_z;
  start[3] = best_r;
  start[4] = best_a;
  start[5] = best_c;
  return true;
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
