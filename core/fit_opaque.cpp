// The opaque model's fits: Levenberg-Marquardt over a region's pixels with the opaque disc's image
// I and its derivatives, data ~ c I, reported in the 6-value layout with a = -4 c.
#include "lm_problem.h"
#include "seams.h"

namespace zerpina {

namespace {

bool g_paraxial_opaque_fits = false; // fit_opaque_as_paraxial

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

// Below this phase k d^4 / (8 z^3) at the region's far corner (d from the disc's far edge) the
// paraxial image stands for the exact propagation: no shift.
constexpr double kParaxialPhase = 0.01;
// The depth step of the field's second derivative, a share of z.
constexpr double kDepthStep = 1e-3;

// The shift (into shift, Q values) that takes the fit at point at from the paraxial image to the
// disc's exact propagation. The exact transfer function's phase 2 pi z (sqrt(1/lambda^2 - f^2) -
// 1/lambda) is the paraxial one less pi lambda^3 z f^4 / 4 and smaller terms, which to first
// order adds i z / (2 k) U_zz to the particle's field U (k = 2 pi / lambda; the paraxial field
// obeys 2 i k U_z = -laplacian U). Data of the exact field then differ from the image at the
// fit's values by dI = 2 c Re(conj(U + B - 1) dU) (B the neighbours' field, if any), and the
// least squares moved the values by dI's projection onto the fit's columns: that is taken off
// (near discs came out 1-4 um too far at 2-4 mm, Fresnel numbers near 1, on 64 px). U_zz by
// central differences of the field over kDepthStep z. False where a field cannot be had.
template <int Q>
bool exact_propagation_shift(OpaqueProblem<Q> &problem, const FitRegions &regions,
                             const RegionPixels &px, const Point<Q> &at, double *shift) {
  if (g_paraxial_opaque_fits) {
    return true;
  }
  const double *q = at.q;
  const double p = (1.0 < regions.N) ? regions.N * regions.pix : regions.pix;
  const double x0 = std::floor(-static_cast<double>(regions.rows) * 0.5) * p - q[0];
  const double y0 = std::floor(-static_cast<double>(regions.cols) * 0.5) * p - q[1];
  const double x1 = x0 + static_cast<double>(regions.rows - 1) * p;
  const double y1 = y0 + static_cast<double>(regions.cols - 1) * p;
  const double far =
      std::hypot(std::fmax(std::fabs(x0), std::fabs(x1)), std::fmax(std::fabs(y0), std::fabs(y1))) +
      std::fabs(q[3]);
  const double z = std::fabs(q[2]);
  const double k = 2.0 * 3.141592653589793 / std::fabs(regions.lambda);
  const double d2 = far * far;
  if (!(z > 0.0) || !(k * (d2 * d2) / (8.0 * z * z * z) > kParaxialPhase)) {
    return true; // shift stays 0 (and so for a NaN)
  }
  const int32_t evaluations = problem.evaluations; // not the solver's
  const bool held = problem.model_at(q);
  problem.evaluations = evaluations;
  FitWorkspace *ws = problem.ws;
  const int64_t n = px.total;
  if (!held || !ws->reserve_fields(n)) {
    problem.failure = kFitFailedAllocation;
    return false;
  }
  double *f = ws->fields;
  const double h = kDepthStep * z;
  const double depths[3] = {z, z + h, z - h};
  for (int d = 0; d < 3; ++d) {
    const ModelParams mp{q[0],           q[1],      depths[d],    q[3],        regions.pix,
                         regions.lambda, regions.N, regions.rows, regions.cols};
    if (!compute_opaque_field(mp, f + 2 * d * n, f + (2 * d + 1) * n, ws->opaque)) {
      problem.failure = kFitFailedAllocation;
      return false;
    }
  }
  // (The fields refilled the profile's tables only: the image and derivatives at q stay.)
  const double *image = ws->image;
  const double *jac = ws->jac;
  const double c = Q == 5 ? q[4] : 1.0;
  const double factor = z / (2.0 * k) / (h * h); // dU = i factor (U+ - 2 U + U-)
  const double *b_re = px.field;
  const double *b_im = px.field == nullptr ? nullptr : px.field + n;
  const double eps_per_rho4 = k / (8.0 * z * z * z);
  Eigen::Matrix<double, Q, 1> b = Eigen::Matrix<double, Q, 1>::Zero();
  for (int64_t m = 0; m < n; ++m) {
    if (px.present != nullptr && px.present[m] == 0.0) {
      continue;
    }
    const double u_re = f[m], u_im = f[n + m];
    const double s_re = (f[2 * n + m] - 2.0 * u_re) + f[4 * n + m];
    const double s_im = (f[3 * n + m] - 2.0 * u_im) + f[5 * n + m];
    // dU = i factor s, about -i eps U away from the disc with eps = k rho^4 / (8 z^3) the phase
    // the paraxial image leaves out there; where eps is not small the field's change is
    // (e^{-i eps} - 1) U, not -i eps U: dU is taken times (e^{-i eps} - 1) / (-i eps) =
    // sin(eps) / eps - i 2 sin^2(eps / 2) / eps, bounded where the series would run away, and
    // faded out from eps = 0.5 to 1.5, beyond the first order (the one-sided regions of discs at
    // the frame's edge were moved 15 um in z where the fit was 0.5 um off).
    const double dx = x0 + static_cast<double>(m % regions.rows) * p;
    const double dy = y0 + static_cast<double>(m / regions.rows) * p;
    const double rho2 = dx * dx + dy * dy;
    const double eps = eps_per_rho4 * (rho2 * rho2);
    double g_re = 1.0, g_im = 0.0;
    if (eps > 1e-8) {
      const double half = std::sin(0.5 * eps);
      g_re = std::sin(eps) / eps;
      g_im = -2.0 * (half * half) / eps;
    }
    if (eps > 0.5) {
      const double t = std::fmin(eps - 0.5, 1.0);
      const double w = std::cos(1.5707963267948966 * t);
      g_re *= w * w;
      g_im *= w * w;
    }
    const double t_re = -factor * s_im, t_im = factor * s_re;
    const double du_re = t_re * g_re - t_im * g_im, du_im = t_re * g_im + t_im * g_re;
    // conj(w) dU with w = U + B - 1, its real part.
    const double w_re = (b_re == nullptr ? u_re : u_re + b_re[m]) - 1.0;
    const double w_im = b_im == nullptr ? u_im : u_im + b_im[m];
    const double d = 2.0 * c * (w_re * du_re + w_im * du_im);
    for (int j = 0; j < 4; ++j) {
      b(j) += (c * jac[j * n + m]) * d;
    }
    if constexpr (Q == 5) {
      b(4) += image[m] * d;
    }
  }
  const Eigen::LDLT<Eigen::Matrix<double, Q, Q>> ldlt(at.normal.H);
  if (ldlt.info() != Eigen::Success) {
    return true; // no shift: the uncertainties will say the fit is singular
  }
  const Eigen::Matrix<double, Q, 1> s = ldlt.solve(b);
  if (s.allFinite()) {
    for (int j = 0; j < Q; ++j) {
      shift[j] = s(j);
    }
  }
  return true;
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
  // The values reported are the exactly propagated disc's (see exact_propagation_shift).
  double shift[Q] = {};
  if (!singular && !exact_propagation_shift<Q>(problem, regions, px, *at, shift)) {
    stop(kFitFailedAllocation);
    return;
  }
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
    result->params[k] = x(k) - shift[k];
    result->errors[k] = singular ? kNaN : errors[k];
  }
  result->params[2] = std::fabs(result->params[2]);
  result->params[3] = std::fabs(result->params[3]);
  if constexpr (Q == 5) {
    result->params[4] = -4.0 * (x(4) - shift[4]);
    result->params[5] = x(4) - shift[4];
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

void fit_opaque_as_paraxial(bool paraxial) { g_paraxial_opaque_fits = paraxial; }

void fit_opaque(const FitRegions &regions, const RegionPixels &px, const double *start,
                int32_t nparams, FitResult *result, FitWorkspace *ws) {
  if (nparams == 4) {
    fit_with_opaque<4>(regions, px, start, result, ws);
  } else {
    fit_with_opaque<5>(regions, px, start, result, ws);
  }
}

} // namespace zerpina
