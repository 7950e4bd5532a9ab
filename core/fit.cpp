// The fits: Levenberg-Marquardt (Eigen's port of MINPACK's lmder) over a region's pixels with the
// interference model's derivatives, and the entry points, one region at a time or a batch over
// threads.
#include "fit_team.h"
#include "lm_problem.h"
#include "seams.h"

#include <cstdlib>
#include <new>

namespace zerpina {

namespace {
// Eigen keeps constants in functions' statics: the cache sizes its products block by, and the
// scaling constants of blueNorm (one set for each kind of vector it is called on). This file is
// built without thread-safe statics (whose guards would link the C++ runtime's exception support
// into every module), so each is set up here, at load, before any thread can reach it; the
// vectors are the kinds the solver takes norms of.
bool prepare_eigen() {
  Eigen::initParallel();
  Eigen::MatrixXd m = Eigen::MatrixXd::Ones(2, 1);
  const Eigen::VectorXd v = m.col(0);
  return m.col(0).blueNorm() > 0.0 && v.blueNorm() > 0.0;
}
const bool g_eigen_ready = prepare_eigen();
} // namespace

FitWorkspace *make_fit_workspace() {
  void *block = std::malloc(sizeof(FitWorkspace));
  return block == nullptr ? nullptr : new (block) FitWorkspace();
}

void free_fit_workspace(FitWorkspace *ws) {
  if (ws != nullptr) {
    ws->~FitWorkspace();
    std::free(ws);
  }
}

const char *fit_status_message(int32_t status) {
  switch (status) {
  case kFitConvergedReduction:
    return "converged: relative reduction of the sum of squares below tolerance";
  case kFitConvergedStep:
    return "converged: relative step below tolerance";
  case kFitConvergedBoth:
    return "converged: relative reduction and relative step below tolerance";
  case kFitConvergedGradient:
    return "converged: residual orthogonal to the Jacobian";
  case kFitConvergedNoise:
    return "converged: the last step was far below the noise (sum of squares and every value)";
  case kFitIterationLimit:
    return "stopped: iteration limit reached";
  case kFitFailedNotFinite:
    return "failed: NaN or Inf in the start, pix, lambda, N or the model";
  case kFitFailedSingular:
    return "failed: J'J singular at the result, no uncertainties";
  case kFitFailedEmpty:
    return "failed: no more finite pixels than parameters";
  case kFitFailedNoProgress:
    return "failed: the tolerances cannot be met in floating point";
  case kFitFailedAllocation:
    return "failed: memory could not be allocated";
  case kFitFailedBadArgument:
    return "failed: bad argument (a parameter count other than 4 or 6, a region index, a null "
           "pointer)";
  default:
    return "unknown fit status";
  }
}

namespace {

// J'J, J'e and e'e from the sums of the derivatives' own pass (or of the stored columns).
template <int P> void normal_from(const PixelSums &s, double a, Normal<P> &out) {
  for (int k = 0; k < 4; ++k) {
    for (int l = k; l < 4; ++l) {
      out.H(k, l) = out.H(l, k) = (a * a) * s.dd[k][l];
    }
    out.b(k) = a * s.de[k];
  }
  out.ss = s.ee;
  if constexpr (P == 6) {
    for (int k = 0; k < 4; ++k) {
      out.H(k, 4) = out.H(4, k) = a * s.dg[k];
      out.H(k, 5) = out.H(5, k) = a * s.d1[k];
    }
    out.H(4, 4) = s.gg;
    out.H(4, 5) = out.H(5, 4) = s.g1;
    out.H(5, 5) = static_cast<double>(s.count);
    out.b(4) = s.ge;
    out.b(5) = s.e1;
  }
}

// J'J, J'e and e'e over the present pixels. The columns of J are the four derivatives (P = 4), or
// a times them, g and 1 (P = 6), whose factors a are applied to the sums.
template <int P>
void accumulate(const RegionPixels &px, const double *g, const double *jac, const double *q,
                Normal<P> &out) {
  const double a = P == 6 ? q[4] : 1.0;
  const double c = P == 6 ? q[5] : 0.0;
  const CoreSums core = core_sums(px, g, jac, a, c);
  PixelSums s{};
  std::memcpy(s.dd, core.dd, sizeof s.dd);
  std::memcpy(s.de, core.de, sizeof s.de);
  s.ee = core.ee;
  if constexpr (P == 6) {
    const LinearSums t = linear_sums(px, g, jac, a, c);
    std::memcpy(s.dg, t.dg, sizeof s.dg);
    std::memcpy(s.d1, t.d1, sizeof s.d1);
    s.gg = t.gg;
    s.g1 = t.g1;
    s.ge = t.ge;
    s.e1 = t.e1;
    s.count = px.used;
  }
  normal_from<P>(s, a, out);
}

// Test and benchmark seam: fit with the stored Jacobian and separate sums, as before the sums
// moved into the derivatives' pass.
bool g_stored_jacobian = false;

// data ~ c + a g by least squares from the sums of g, g g, data and g data over n pixels; a and c
// stay as they are where that has no unique, finite, nonzero answer (a = 0 would leave the image
// flat in x, y, z and r).
void linear_fit(double sg, double sgg, double sd, double sgd, double n, double *a, double *c) {
  const double sxx = sgg - sg * (sg / n);
  const double sxy = sgd - sg * (sd / n);
  const double slope = sxy / sxx;
  const double offset = (sd - slope * sg) / n;
  if (sxx > 0.0 && std::isfinite(slope) && std::isfinite(offset) && slope != 0.0) {
    *a = slope;
    *c = offset;
  }
}

// Sums taken at amplitude a and offset c moved to a + da and c + dc: e grows by dc + da g.
void shift_sums(PixelSums &s, double da, double dc) {
  const double n = static_cast<double>(s.count);
  s.ee =
      s.ee + 2.0 * (dc * s.e1 + da * s.ge) + (dc * dc * n + 2.0 * dc * da * s.g1 + da * da * s.gg);
  for (int k = 0; k < 4; ++k) {
    s.de[k] = s.de[k] + (dc * s.d1[k] + da * s.dg[k]);
  }
  s.ge = s.ge + (dc * s.g1 + da * s.gg);
  s.e1 = s.e1 + (dc * n + da * s.g1);
}

// The functor that Eigen's solver drives: each evaluation computes the model and its derivatives
// at once (a trial that is accepted needs no second call for its Jacobian).
template <int P> struct RegionProblem : LmProblem<RegionProblem<P>, P> {
  const FitRegions &regions;
  const RegionPixels &px;
  FitWorkspace *ws;
  Point<P> last;           // the latest evaluation
  Point<P> base;           // the point of the latest Jacobian handed out
  Point<P> prepared;       // the start's sums, moved to its linear a and c
  int32_t evaluations = 0; // model calls
  int32_t failure = 0;     // a FitStatus when an evaluation had to stop the fit
  bool started = false;    // a finite point has been evaluated
  double image_at[4];      // the x, y, z, r whose model the workspace holds
  bool image_valid = false;
  FitTeam *team; // the passes' team, or null

  RegionProblem(const FitRegions &r, const RegionPixels &p, FitWorkspace *w, FitTeam *t)
      : regions(r), px(p), ws(w), team(t) {}

  bool compute(const ModelParams &mp) {
    return compute_model_jacobian(mp, ws->image, ws->jac, ws->tables);
  }

  // The sums at q from the derivatives' own pass, which sums them as it goes.
  bool sums_at(const double *q, PixelSums &s) {
    const ModelParams mp{q[0],           q[1],      q[2],         q[3],        regions.pix,
                         regions.lambda, regions.N, regions.rows, regions.cols};
    ++evaluations;
    const double a = P == 6 ? q[4] : 1.0;
    const double c = P == 6 ? q[5] : 0.0;
    // The region as given: the pass leaves its pixels that are not finite out of every sum.
    if (!compute_model_sums(mp, px.region, a, c, P == 6, &s, nullptr, ws->tables, team)) {
      failure = kFitFailedAllocation;
      return false;
    }
    return true;
  }

  // The start's a and c from the least squares of data ~ c + a g at its x, y, z, r, and the sums
  // there kept for the solver's first evaluation, which then needs no pass of its own.
  void start_linear(double *q) {
    PixelSums s;
    if (!all_finite(q, P) || !sums_at(q, s)) {
      return;
    }
    const double a = q[4], c = q[5];
    const double n = static_cast<double>(s.count);
    // Over the summed pixels: data = c + a g - e.
    const double sd = (c * n + a * s.g1) - s.e1;
    const double sgd = (c * s.g1 + a * s.gg) - s.ge;
    linear_fit(s.g1, s.gg, sd, sgd, n, &q[4], &q[5]);
    shift_sums(s, q[4] - a, q[5] - c);
    std::memcpy(prepared.q, q, sizeof prepared.q);
    normal_from<P>(s, q[4], prepared.normal);
    prepared.valid = true;
  }

  // Evaluates at q into last; false when the model or its sums are not finite.
  bool evaluate(const double *q, Eigen::VectorXd &fvec) {
    std::memcpy(last.q, q, sizeof last.q);
    last.valid = false;
    if (!all_finite(q, P)) {
      return false;
    }
    if (!g_stored_jacobian) {
      if (prepared.valid && std::memcmp(prepared.q, q, sizeof prepared.q) == 0) {
        last.normal = prepared.normal;
      } else {
        PixelSums s;
        if (!sums_at(q, s)) {
          return false;
        }
        normal_from<P>(s, P == 6 ? q[4] : 1.0, last.normal);
      }
    } else if (this->model_at(q)) {
      accumulate<P>(px, ws->image, ws->jac, q, last.normal);
    } else {
      return false;
    }
    if (!std::isfinite(last.normal.ss) || !last.normal.H.allFinite() ||
        !last.normal.b.allFinite()) {
      return false;
    }
    compress<P>(last.normal, last.fjac, fvec);
    last.valid = true;
    started = true;
    return true;
  }
};

// data ~ c + a g by least squares over the present pixels, from an image g.
void linear_start(const RegionPixels &px, const double *g, double *a, double *c) {
  double sg = 0.0, sgg = 0.0, sd = 0.0, sgd = 0.0;
  for (int64_t i = 0; i < px.total; ++i) {
    const double gi = px.present == nullptr ? g[i] : g[i] * px.present[i];
    sg += gi;
    sgg += gi * gi;
    sd += px.data[i];
    sgd += gi * px.data[i];
  }
  linear_fit(sg, sgg, sd, sgd, static_cast<double>(px.used), a, c);
}

// The columns of the amplitude and the offset beside the derivatives, and the model c + a g, from
// the stored g and derivatives, over stretch b of kScaledStretch pixels.
constexpr int64_t kScaledStretch = 2048;
struct ScaledColumns {
  double *image, *jac;
  int64_t n;
  double a, c;
};

void scale_columns(void *context, int32_t b) {
  const ScaledColumns &s = *static_cast<const ScaledColumns *>(context);
  const int64_t n = s.n, i0 = int64_t{b} * kScaledStretch;
  const int64_t i1 = i0 + kScaledStretch < n ? i0 + kScaledStretch : n;
  for (int k = 0; k < 4; ++k) {
    for (int64_t i = i0; i < i1; ++i) {
      s.jac[k * n + i] *= s.a;
    }
  }
  for (int64_t i = i0; i < i1; ++i) {
    const double g = s.image[i];
    s.jac[4 * n + i] = g;
    s.jac[5 * n + i] = 1.0;
    s.image[i] = s.c + s.a * g;
  }
}

// The uncertainties for noise correlated between pixels (core/noise.h) at the result q, whose J'J
// is H: the model and its derivatives once more, stored, the free parameters' columns built from
// them. 0, or the status that ends the fit (errors NaN).
template <int P>
int32_t noise_errors(const FitRegions &regions, const RegionPixels &px, const double *q,
                     const double *H, FitResult *result, FitWorkspace *ws, FitTeam *team) {
  if (g_white_noise_errors) {
    return 0;
  }
  const ModelParams mp{q[0],           q[1],      q[2],         q[3],        regions.pix,
                       regions.lambda, regions.N, regions.rows, regions.cols};
  // A large region's model and derivatives in one pass on the sums' team (pixel by pixel: the
  // same bits for any team).
  const bool computed = px.total >= kFitTeamPixels
                            ? compute_model_columns(mp, ws->image, ws->jac, ws->tables, team)
                            : compute_model_jacobian(mp, ws->image, ws->jac, ws->tables);
  if (!computed || !ws->noise.reserve(P, regions.rows, regions.cols)) {
    return kFitFailedAllocation;
  }
  const int64_t n = px.total;
  if constexpr (P == 6) {
    // Columns a d_k, g and 1; the model c + a g: pixel by pixel, in stretches on the team.
    ScaledColumns columns{ws->image, ws->jac, n, q[4], q[5]};
    const int32_t stretches = static_cast<int32_t>((n + kScaledStretch - 1) / kScaledStretch);
    if (team != nullptr) {
      team->run(stretches, scale_columns, &columns);
    } else {
      for (int32_t b = 0; b < stretches; ++b) {
        scale_columns(&columns, b);
      }
    }
  }
  const NoiseRegion region{px.region, ws->image, ws->jac,      px.present,
                           H,         P,         regions.rows, regions.cols};
  return correlated_errors(region, ws->noise, result->errors, nullptr, team) ? 0
                                                                             : kFitFailedSingular;
}

template <int P>
void fit_with(const FitRegions &regions, const RegionPixels &px, const double *start,
              FitResult *result, FitWorkspace *ws, FitTeam *team) {
  RegionProblem<P> problem(regions, px, ws, team);
  Eigen::VectorXd x(P);
  for (int k = 0; k < P; ++k) {
    x(k) = start[k];
  }
  if constexpr (P == 6) {
    // a and c enter linearly: start from their least-squares values at the start's x, y, z, r.
    if (!g_stored_jacobian) {
      problem.start_linear(x.data());
    } else if (problem.model_at(start)) {
      linear_start(px, ws->image, &x(4), &x(5));
    }
  }
  const LmOutcome<P> end = minimize<P>(problem, x);
  const int32_t iterations = end.iterations;
  if (end.status < 0) {
    fail(result, end.status);
    result->iterations = iterations;
    result->evaluations = problem.evaluations;
    return;
  }
  int32_t status = end.status;
  const Point<P> *at = end.at;
  for (int k = 0; k < kFitMaxParams; ++k) {
    result->params[k] = k < P ? x(k) : kNaN;
    result->errors[k] = kNaN;
  }
  // The image depends on the magnitudes of z and r only.
  result->params[2] = std::fabs(result->params[2]);
  result->params[3] = std::fabs(result->params[3]);
  result->variance = at->normal.ss / static_cast<double>(px.used - P);
  result->iterations = iterations;
  result->evaluations = problem.evaluations;
  if (!uncertainties<P>(at->normal, result->variance, result->errors)) {
    for (int k = 0; k < kFitMaxParams; ++k) {
      result->errors[k] = kNaN;
    }
    status = kFitFailedSingular;
  } else if (const int32_t failed =
                 noise_errors<P>(regions, px, at->q, at->normal.H.data(), result, ws, team)) {
    status = failed;
  }
  if (status == kFitFailedAllocation || !all_finite(result->params, P) ||
      !std::isfinite(result->variance) ||
      (status != kFitFailedSingular && !all_finite(result->errors, P))) {
    const int32_t it = result->iterations, ev = result->evaluations;
    fail(result, status == kFitFailedAllocation ? status : kFitFailedNotFinite);
    result->iterations = it;
    result->evaluations = ev;
    return;
  }
  result->status = status;
}

int64_t region_pixels(const FitRegions &regions) {
  return static_cast<int64_t>(regions.rows) * static_cast<int64_t>(regions.cols);
}

} // namespace

// Test and benchmark seam: report the white-noise errors sqrt(diag(s^2 (J'J)^-1)) instead.
bool g_white_noise_errors = false;

void fit_with_stored_jacobian(bool stored) { g_stored_jacobian = stored; }

void fit_with_white_noise_errors(bool white) { g_white_noise_errors = white; }

void fit_region(const FitRegions &regions, int32_t k, const double *start, int32_t nparams,
                FitResult *result, FitWorkspace *ws) {
  fit_region(regions, k, start, nparams, result, ws, static_cast<FitTeam *>(nullptr));
}

// A team's passes take the sums in blocks: the same bits as the fit without one.
static_assert(kFitTeamPixels >= kBlockedSumPixels, "a fit on a team must sum in blocks");

void with_fit_team(int32_t nthreads, void (*body)(void *context, FitTeam *team), void *context) {
#if ZERPINA_PARALLEL
  if (nthreads > 1 && !omp_in_parallel()) {
    // One team for all the fits: its threads wait between the passes, which a team started for
    // each pass (or each fit) would have to wake again.
    FitTeam team;
#pragma omp parallel num_threads(nthreads)
    {
      if (omp_get_thread_num() == 0) {
        team.size = omp_get_num_threads();
        body(context, team.size > 1 ? &team : nullptr);
        team.close();
      } else {
        team.serve(omp_get_thread_num());
      }
    }
    return;
  }
#else
  (void)nthreads;
#endif
  body(context, nullptr);
}

namespace {
struct OneFit {
  const FitRegions &regions;
  int32_t k;
  const double *start;
  int32_t nparams;
  FitResult *result;
  FitWorkspace *ws;
};
} // namespace

void fit_region(const FitRegions &regions, int32_t k, const double *start, int32_t nparams,
                FitResult *result, FitWorkspace *ws, int32_t nthreads) {
  const int64_t pixels = regions.rows > 0 && regions.cols > 0 ? region_pixels(regions) : 0;
  if (pixels < kFitTeamPixels || regions.model == kModelOpaque) {
    fit_region(regions, k, start, nparams, result, ws, static_cast<FitTeam *>(nullptr));
    return;
  }
  OneFit one{regions, k, start, nparams, result, ws};
  with_fit_team(
      nthreads,
      [](void *context, FitTeam *team) {
        const OneFit &f = *static_cast<const OneFit *>(context);
        fit_region(f.regions, f.k, f.start, f.nparams, f.result, f.ws, team);
      },
      &one);
}

void fit_region(const FitRegions &regions, int32_t k, const double *start, int32_t nparams,
                FitResult *result, FitWorkspace *ws, FitTeam *team) {
  if (result == nullptr) {
    return;
  }
  if ((nparams != 4 && nparams != 6) || start == nullptr || ws == nullptr || k < 0 ||
      k >= regions.count ||
      (regions.model != kModelInterference && regions.model != kModelOpaque)) {
    fail(result, kFitFailedBadArgument);
    return;
  }
  const int64_t pixels = regions.rows > 0 && regions.cols > 0 ? region_pixels(regions) : 0;
  if (pixels <= nparams) {
    fail(result, kFitFailedEmpty);
    return;
  }
  if (regions.data == nullptr) {
    fail(result, kFitFailedBadArgument);
    return;
  }
  const double *data = regions.data + static_cast<int64_t>(k) * pixels;
  const double geometry[3] = {regions.pix, regions.lambda, regions.N};
  // An opaque fit ignores the start's amplitude a.
  const bool ignores_a = regions.model == kModelOpaque && nparams == 6;
  if (!(ignores_a ? all_finite(start, 4) && std::isfinite(start[5]) : all_finite(start, nparams)) ||
      !all_finite(geometry, 3)) {
    fail(result, kFitFailedNotFinite);
    return;
  }
  if (!ws->reserve(pixels)) {
    fail(result, kFitFailedAllocation);
    return;
  }
  // NaN and infinite pixels (dead, hot, masked) are missing data: the fit runs over the others.
  RegionPixels px;
  if (!region_pixels_of(data, pixels, ws, &px)) {
    fail(result, kFitFailedAllocation);
    return;
  }
  if (regions.model == kModelOpaque && regions.field != nullptr) {
    px.field = regions.field + 2 * static_cast<int64_t>(k) * pixels;
  }
  // The opaque model frees one parameter fewer in the 6-value layout: x, y, z, r, c.
  const int32_t free = regions.model == kModelOpaque && nparams == 6 ? 5 : nparams;
  if (px.used <= free) {
    fail(result, kFitFailedEmpty);
    result->pixels = px.used;
    return;
  }
  [[maybe_unused]] CallingThreadOnly one;
  const auto fit = [&](FitTeam *passes) {
    if (regions.model == kModelOpaque) {
      fit_opaque(regions, px, start, nparams, result, ws);
    } else if (nparams == 4) {
      fit_with<4>(regions, px, start, result, ws, passes);
    } else {
      fit_with<6>(regions, px, start, result, ws, passes);
    }
  };
  fit(pixels >= kFitTeamPixels && regions.model != kModelOpaque ? team : nullptr);
  result->pixels = px.used;
}

bool fit_regions(const FitRegions &regions, const double *starts, int32_t nparams,
                 FitResult *results, int32_t nthreads) {
  const int32_t count = regions.count;
  if (count <= 0 || results == nullptr) {
    return true;
  }
  const int32_t stride = nparams == 4 || nparams == 6 ? nparams : 0;
  return for_each_region(count, nthreads, [&](int32_t k, FitWorkspace *ws) {
    if (ws != nullptr) {
      fit_region(regions, k, starts == nullptr ? nullptr : starts + int64_t{k} * stride, nparams,
                 &results[k], ws);
    } else {
      fail(&results[k], kFitFailedAllocation);
    }
  });
}

} // namespace zerpina
