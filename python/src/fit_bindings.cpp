// zerpina._core's fits and start estimates: regions spread over the call's team, each thread on
// the fit workspace it keeps.
#include "bindings.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

using namespace zerpina;
using namespace zerpina::bindings;

namespace {

// ---- fits -------------------------------------------------------------------------------------

// regions: (K, cols, rows), so that region k is the core's column-major rows x cols block.
FitRegions to_regions(const CArray &regions, double pix, double wavelength, double N,
                      int32_t kind) {
  if (regions.ndim() != 3) {
    throw py::value_error("regions must be a (K, cols, rows) array");
  }
  FitRegions fr{};
  fr.data = regions.data();
  fr.count = static_cast<int32_t>(regions.shape(0));
  fr.cols = static_cast<int32_t>(regions.shape(1));
  fr.rows = static_cast<int32_t>(regions.shape(2));
  fr.pix = pix;
  fr.lambda = wavelength;
  fr.N = N;
  fr.model = to_model(kind);
  return fr;
}

// The team of a batch of fits or start searches, kept per Python thread (see run_kept_team).
thread_local DetectTeam thread_fit_team;

// per_region(k, ws) for every region k of count, on the workspace its thread keeps (libgomp's
// threads live on between calls; null where none could be had): a batch of the core's makes its
// threads' workspaces anew each call, and their fresh pages cost about as much as a fit. The
// regions are spread over the calling thread's OpenMP count, the team kept (thread_fit_team);
// fit_region's and estimate_start's results do not depend on the workspace.
template <class PerRegion> void on_kept_workspaces(int32_t count, const PerRegion &per_region) {
  const int team = KeptTeam{thread_fit_team}.size(std::min(omp_get_max_threads(), int(count)));
  if (team <= 1) {
    for (int32_t k = 0; k < count; ++k) {
      per_region(k, workspace());
    }
    return;
  }
  // Each thread ends when no region is left for it; one that was kept from its core meanwhile
  // (a busy one) held up the others at the join.
  run_kept_team(thread_fit_team, team, [&](int32_t, int32_t) {
#pragma omp for schedule(dynamic, 1) nowait
    for (int32_t k = 0; k < count; ++k) {
      per_region(k, workspace());
    }
  });
}

// Region k by fit_region; a workspace that could not be allocated fails its regions.
void fit_on_kept_workspaces(const FitRegions &fr, const double *starts, int32_t np,
                            FitResult *results) {
  on_kept_workspaces(fr.count, [&](int32_t k, FitWorkspace *ws) {
    FitResult &res = results[size_t(k)];
    if (ws == nullptr) {
      std::fill(res.params, res.params + kFitMaxParams, std::nan(""));
      std::fill(res.errors, res.errors + kFitMaxParams, std::nan(""));
      res.variance = std::nan("");
      res.iterations = res.evaluations = 0;
      res.status = kFitFailedAllocation;
      res.pixels = 0;
      return;
    }
    fit_region(fr, k, starts + int64_t{k} * np, np, &res, ws);
  });
}

// Every region, spread over the threads; a workspace that cannot be allocated shows as
// kFitFailedAllocation in its regions' results.
py::dict fit(const CArray &regions, const CArray &starts, py::handle pix, py::handle wavelength,
             py::handle N, py::handle threads, int32_t kind) {
  const FitRegions fr = to_regions(regions, to_real(pix, "pix"), to_real(wavelength, "wavelength"),
                                   to_real(N, "N"), kind);
  const int32_t nthreads = resolve_threads(threads);
  if (starts.ndim() != 2 || starts.shape(0) != fr.count ||
      (starts.shape(1) != 4 && starts.shape(1) != 6)) {
    throw py::value_error("starts must be a (K, 4) or (K, 6) array");
  }
  const int32_t np = static_cast<int32_t>(starts.shape(1));
  const py::ssize_t K = fr.count;
  std::vector<FitResult> results(static_cast<size_t>(K));
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    fit_on_kept_workspaces(fr, starts.data(), np, results.data());
  }
  const FitResult *rows = results.data();
  py::dict out;
  put_values(out, rows, K, np);
  out["variance"] = column(rows, K, &FitResult::variance);
  out["iterations"] = column(rows, K, &FitResult::iterations);
  out["evaluations"] = column(rows, K, &FitResult::evaluations);
  out["status"] = column(rows, K, &FitResult::status);
  out["pixels"] = column(rows, K, &FitResult::pixels);
  return out;
}

// One region (cols, rows) from one start on the calling thread: the lean path of zerpina.fit.
py::tuple fit_one(const CArray &region, const CArray &start, py::handle pix, py::handle wavelength,
                  py::handle N, py::handle threads, int32_t kind) {
  if (region.ndim() != 2 || start.ndim() != 1 || (start.shape(0) != 4 && start.shape(0) != 6)) {
    throw py::value_error("fit_one takes a (cols, rows) region and 4 or 6 start values");
  }
  FitRegions fr{};
  fr.data = region.data();
  fr.cols = static_cast<int32_t>(region.shape(0));
  fr.rows = static_cast<int32_t>(region.shape(1));
  fr.count = 1;
  fr.pix = to_real(pix, "pix");
  fr.lambda = to_real(wavelength, "wavelength");
  fr.N = to_real(N, "N");
  fr.model = to_model(kind);
  const int32_t nthreads = resolve_threads(threads);
  const auto np = static_cast<int32_t>(start.shape(0));
  FitResult res{};
  bool ok;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    FitWorkspace *ws = workspace();
    ok = ws != nullptr;
    if (ok) {
      fit_region(fr, 0, start.data(), np, &res, ws);
    }
  }
  if (!ok) {
    throw_no_memory("fit");
  }
  py::array_t<double> params(np), errors(np);
  std::copy(res.params, res.params + np, params.mutable_data());
  std::copy(res.errors, res.errors + np, errors.mutable_data());
  return py::make_tuple(params, errors, res.variance, res.iterations, res.evaluations, res.status,
                        fit_status_message(res.status), res.pixels);
}

py::tuple estimate(const CArray &regions, const CArray &centres, py::handle pix,
                   py::handle wavelength, py::handle N, double zmin, double zmax, double rmin,
                   double rmax, py::handle threads, bool many, int32_t kind) {
  const FitRegions fr = to_regions(regions, to_real(pix, "pix"), to_real(wavelength, "wavelength"),
                                   to_real(N, "N"), kind);
  const int32_t nthreads = resolve_threads(threads);
  if (centres.ndim() != 2 || centres.shape(0) != fr.count || centres.shape(1) != 2) {
    throw py::value_error("centers must be a (K, 2) array");
  }
  const EstimateRanges ranges{zmin, zmax, rmin, rmax};
  const py::ssize_t K = fr.count;
  py::array_t<double> starts({K, py::ssize_t(kFitMaxParams)});
  double *s = starts.mutable_data();
  std::unique_ptr<bool[]> ok_flags(new bool[size_t(K)]());
  bool ok = true;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    if (many) {
      // estimate_starts region by region, as fit_many's fits (a null workspace: the start NaN,
      // its flag false).
      on_kept_workspaces(fr.count, [&](int32_t k, FitWorkspace *ws) {
        const double *c = centres.data() + 2 * size_t(k);
        ok_flags[size_t(k)] =
            estimate_start(fr, k, c[0], c[1], ranges, s + kFitMaxParams * int64_t{k}, ws);
      });
    } else {
      FitWorkspace *ws = workspace();
      ok = ws != nullptr;
      for (int32_t k = 0; ok && k < fr.count; ++k) {
        const double *c = centres.data() + 2 * size_t(k);
        ok_flags[size_t(k)] = estimate_start(fr, k, c[0], c[1], ranges, s + kFitMaxParams * k, ws);
      }
    }
  }
  if (!ok && !many) {
    throw_no_memory("estimate");
  }
  py::array_t<bool> flags(K);
  for (py::ssize_t k = 0; k < K; ++k) {
    flags.mutable_at(k) = ok_flags[size_t(k)];
  }
  return py::make_tuple(starts, flags);
}

} // namespace

namespace zerpina::bindings {

void register_fits(py::module_ &m) {
  m.def("fit", &fit);
  m.def("fit_one", &fit_one);
  m.def("estimate", &estimate);
}

} // namespace zerpina::bindings
