// The opaque model's fits: Levenberg-Marquardt over a region's pixels with the opaque disc's image
// I and its derivatives, data ~ c I, reported in the 6-value layout with a = -4 c.
#include "lm_problem.h"

namespace zerpina {

namespace {

// ---- The opaque model: data ~ c I(x, y, z, r), I = |1 - U|^2 (compute_opaque_jacobian). ----
// Its Q free parameters are x, y, z, r and (Q = 5) c, whose Jacobian column is I itself; the
// normal equations are those of the interference model's first Q columns with a = c and no
// offset, from the stored image and derivatives.

template <int Q>
void accumulate_opaque(const RegionPixels &px, const double *image, const double *jac,
                       const double *q, Normal<Q> &out) {
  const double c = Q == 5 ? q[4] : 1.0;
  const CoreSums core = core_sums(px, image, jac, c, 0.0);
  PixelSums s{};
  std::memcpy(s.dd, core.dd, sizeof s.dd);
  std::memcpy(s.de, core.de, sizeof s.de);
  s.ee = core.ee;
  for (int k = 0; k < 4; ++k) {
    for (int l = k; l < 4; ++l) {
      out.H(k, l) = out.H(l, k) = (c * c) * s.dd[k][l];
    }
    out.b(k) = c * s.de[k];
  }
  out.ss = s.ee;
  if constexpr (Q == 5) {
    const LinearSums t = linear_sums(px, image, jac, c, 0.0);
    for (int k = 0; k < 4; ++k) {
      out.H(k, 4) = out.H(4, k) = c * t.dg[k];
    }
    out.H(4, 4) = t.gg;
    out.b(4) = t.ge;
  }
}

template <int Q> struct OpaqueProblem : LmProblem<OpaqueProblem<Q>, Q> {
  const FitRegions &regions;
  const RegionPixels &px;
  FitWorkspace *ws;
  Point<Q> last;
  Point<Q> base;
  int32_t evaluations = 0;
  int32_t failure = 0;
  bool started = false;
  double image_at[4];
  bool image_valid = false;

  OpaqueProblem(const FitRegions &r, const RegionPixels &p, FitWorkspace *w)
      : regions(r), px(p), ws(w) {}

  bool compute(const ModelParams &mp) {
    if (px.field != nullptr) {
      return compute_opaque_jacobian(mp, px.field, px.field + px.total, ws->image, ws->jac,
                                     ws->opaque);
    }
    return compute_opaque_jacobian(mp, ws->image, ws->jac, ws->opaque);
  }

  // c from the least squares of data ~ c I at the start's x, y, z, r (kept where that gives no
  // finite, nonzero value).
  void start_scale(double *q) {
    if (!all_finite(q, Q) || !this->model_at(q)) {
      return;
    }
    double sid = 0.0, sii = 0.0;
    for (int64_t i = 0; i < px.total; ++i) {
      const double v = px.present == nullptr ? ws->image[i] : ws->image[i] * px.present[i];
      sid += v * px.data[i];
      sii += v * v;
    }
    const double c = sid / sii;
    if (std::isfinite(c) && c != 0.0) {
      q[4] = c;
    }
  }

  bool evaluate(const double *q, Eigen::VectorXd &fvec) {
    std::memcpy(last.q, q, sizeof last.q);
    last.valid = false;
    if (!all_finite(q, Q) || !this->model_at(q)) {
      return false;
    }
    accumulate_opaque<Q>(px, ws->image, ws->jac, q, last.normal);
    if (!std::isfinite(last.normal.ss) || !last.normal.H.allFinite() ||
        !last.normal.b.allFinite()) {
      return false;
    }
    compress<Q>(last.normal, last.fjac, fvec);
    last.valid = true;
    started = true;
    return true;
  }
};

// The uncertainties for noise correlated between pixels at the opaque fit's result q (as
// noise_errors): its image and derivatives there, the columns c dI and I built from them.
template <int Q>
int32_t opaque_noise_errors(OpaqueProblem<Q> &problem, const FitRegions &regions,
                            const RegionPixels &px, const double *q, double *errors,
                            FitWorkspace *ws) {
  if (g_white_noise_errors) {
    return 0;
  }
  const int32_t evaluations = problem.evaluations; // the solver's count, as the other path's
  const bool held = problem.model_at(q);
  problem.evaluations = evaluations;
  if (!held || !ws->noise.reserve(Q, regions.rows, regions.cols)) {
    return kFitFailedAllocation;
  }
  problem.image_valid = false; // the blocks are rewritten below
  if constexpr (Q == 5) {
    const int64_t n = px.total;
    const double c = q[4];
    for (int k = 0; k < 4; ++k) {
      for (int64_t i = 0; i < n; ++i) {
        ws->jac[k * n + i] *= c;
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      ws->jac[4 * n + i] = ws->image[i];
      ws->image[i] *= c;
    }
  }
  const NoiseRegion region{px.region, ws->image, ws->jac,      px.present,
                           nullptr,   Q,         regions.rows, regions.cols};
  return correlated_errors(region, ws->noise, errors, nullptr) ? 0 : kFitFailedSingular;
}

// The opaque fit of Q free parameters from start (nparams values: 6 with c at start[5], a ignored;
// or 4, c = 1), reported in the 6-value layout as x, y, z, r, a = -4 c, c (a's error 4 c's).
template <int Q>
void fit_with_opaque(const FitRegions &regions, const RegionPixels &px, const double *start,
                     FitResult *result, FitWorkspace *ws) {
  OpaqueProblem<Q> problem(regions, px, ws);
  Eigen::VectorXd x(Q);
  for (int k = 0; k < 4; ++k) {
    x(k) = start[k];
  }
  if constexpr (Q == 5) {
    x(4) = start[5];
    problem.start_scale(x.data());
  }
  const LmOutcome<Q> end = minimize<Q>(problem, x);
  const int32_t iterations = end.iterations;
  const auto stop = [&](int32_t status) {
    fail(result, status);
    result->iterations = iterations;
    result->evaluations = problem.evaluations;
  };
  if (end.status < 0) {
    stop(end.status);
    return;
  }
  int32_t status = end.status;
  const Point<Q> *at = end.at;
  double errors[Q];
  const double variance = at->normal.ss / static_cast<double>(px.used - Q);
  bool singular = !uncertainties<Q>(at->normal, variance, errors);
  if (!singular) {
    const int32_t failed = opaque_noise_errors<Q>(problem, regions, px, at->q, errors, ws);
    if (failed == kFitFailedAllocation) {
      stop(failed);
      return;
    }
    singular = failed != 0;
  }
  for (int k = 0; k < kFitMaxParams; ++k) {
    result->params[k] = kNaN;
    result->errors[k] = kNaN;
  }
  for (int k = 0; k < 4; ++k) {
    result->params[k] = x(k);
    result->errors[k] = singular ? kNaN : errors[k];
  }
  result->params[2] = std::fabs(result->params[2]);
  result->params[3] = std::fabs(result->params[3]);
  if constexpr (Q == 5) {
    result->params[4] = -4.0 * x(4);
    result->params[5] = x(4);
    result->errors[4] = singular ? kNaN : 4.0 * errors[4];
    result->errors[5] = singular ? kNaN : errors[4];
  }
  result->variance = variance;
  result->iterations = iterations;
  result->evaluations = problem.evaluations;
  if (singular) {
    status = kFitFailedSingular;
  }
  const int P = Q == 5 ? 6 : 4;
  if (!all_finite(result->params, P) || !std::isfinite(result->variance) ||
      (status != kFitFailedSingular && !all_finite(result->errors, P))) {
    stop(kFitFailedNotFinite);
    return;
  }
  result->status = status;
}

} // namespace

void fit_opaque(const FitRegions &regions, const RegionPixels &px, const double *start,
                int32_t nparams, FitResult *result, FitWorkspace *ws) {
  if (nparams == 4) {
    fit_with_opaque<4>(regions, px, start, result, ws);
  } else {
    fit_with_opaque<5>(regions, px, start, result, ws);
  }
}

} // namespace zerpina
