// The Levenberg-Marquardt engine the fits share: the sums of a region's pixels, the normal
// equations in the solver's compressed form, the solver's side of a problem, its run and the
// uncertainties at the result (not installed).
#ifndef ZERPINA_CORE_LM_PROBLEM_H
#define ZERPINA_CORE_LM_PROBLEM_H

#include "fit.h"
#include "fit_workspace.h"
#include "model_sums.h"

// Eigen's products must never start threads of their own, and the core prints nothing.
#define EIGEN_DONT_PARALLELIZE
#define EIGEN_NO_IO
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <unsupported/Eigen/LevenbergMarquardt>

#include <cmath>
#include <cstring>
#include <limits>

namespace zerpina {

// Test and benchmark seam: report the white-noise errors sqrt(diag(s^2 (J'J)^-1)) instead.
extern bool g_white_noise_errors;

// The opaque model's fit of a region's present pixels px from start (nparams 4 or 6; see
// fit_region), in fit_opaque.cpp.
void fit_opaque(const FitRegions &regions, const RegionPixels &px, const double *start,
                int32_t nparams, FitResult *result, FitWorkspace *ws);

// Internal linkage, as when the fits were one file: each file's pixel loops are inlined into
// their one caller there (with external linkage they are not, and the sums cost a fifth more).
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void fail(FitResult *result, int32_t status) {
  for (int i = 0; i < kFitMaxParams; ++i) {
    result->params[i] = kNaN;
    result->errors[i] = kNaN;
  }
  result->variance = kNaN;
  result->iterations = 0;
  result->evaluations = 0;
  result->status = status;
  result->pixels = 0;
}

// The normal equations of one evaluation: H = J'J, b = J'e and e'e for the residual e = model -
// data, in one pass over the pixels.
template <int P> struct Normal {
  Eigen::Matrix<double, P, P> H;
  Eigen::Matrix<double, P, 1> b;
  double ss;
};

// Two pixels at a time, lane 0 the even and lane 1 the odd ones, summed in one fixed order: the
// same bits on every processor and for every thread count.
typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double *p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The last pixel of an odd count in lane 0, zero in lane 1.
inline Pair load_last(const double *p) { return Pair{p[0], 0.0}; }

inline double lanes(Pair v) { return v[0] + v[1]; }

// Sums over the pixels of the derivatives' products with each other and with the residual
// e = (c + a g) - data, and e'e.
struct CoreSums {
  double dd[4][4]; // upper triangle
  double de[4];
  double ee;
};

// The sums that only the amplitude and the offset need: derivatives with g and 1, g'g, g'1, g'e,
// 1'e.
struct LinearSums {
  double dg[4], d1[4];
  double gg, g1, ge, e1;
};

// Adds each pixel pair's terms to acc through Terms::add(j, g, e, acc), given the four derivatives
// j, the model g and the residual e = (c + a g) - data; an odd last pixel alone in lane 0. With a
// mask of present pixels, j, g and e are multiplied by it: a missing pixel adds exact zeros, and
// every other one the same bits as without a mask.
template <class Terms>
void sweep(const RegionPixels &px, const double *g, const double *jac, double a, double c,
           Pair acc[Terms::kCount]) {
  const int64_t m = px.total;
  const double *data = px.data;
  const double *d[4] = {jac, jac + m, jac + 2 * m, jac + 3 * m};
  const Pair av = {a, a}, cv = {c, c};
  const auto step = [&](int64_t i, auto ld) {
    const Pair j[4] = {ld(d[0] + i), ld(d[1] + i), ld(d[2] + i), ld(d[3] + i)};
    const Pair gv = ld(g + i);
    Terms::add(j, gv, (cv + av * gv) - ld(data + i), acc);
  };
  const auto masked = [&](int64_t i, auto ld) {
    const Pair w = ld(px.present + i);
    const Pair j[4] = {ld(d[0] + i) * w, ld(d[1] + i) * w, ld(d[2] + i) * w, ld(d[3] + i) * w};
    const Pair gv = ld(g + i) * w;
    Terms::add(j, gv, ((cv + av * gv) - ld(data + i)) * w, acc);
  };
  int64_t i = 0;
  if (px.present == nullptr) {
    for (; i + 1 < m; i += 2) {
      step(i, load_pair);
    }
    if (i < m) {
      step(i, load_last);
    }
    return;
  }
  for (; i + 1 < m; i += 2) {
    masked(i, load_pair);
  }
  if (i < m) {
    masked(i, load_last);
  }
}

struct CoreTerms {
  static constexpr int kCount = 15;
  static void add(const Pair j[4], Pair, Pair e, Pair acc[kCount]) {
    acc[0] += j[0] * j[0];
    acc[1] += j[0] * j[1];
    acc[2] += j[0] * j[2];
    acc[3] += j[0] * j[3];
    acc[4] += j[1] * j[1];
    acc[5] += j[1] * j[2];
    acc[6] += j[1] * j[3];
    acc[7] += j[2] * j[2];
    acc[8] += j[2] * j[3];
    acc[9] += j[3] * j[3];
    acc[10] += j[0] * e;
    acc[11] += j[1] * e;
    acc[12] += j[2] * e;
    acc[13] += j[3] * e;
    acc[14] += e * e;
  }
};

struct LinearTerms {
  static constexpr int kCount = 12;
  static void add(const Pair j[4], Pair g, Pair e, Pair acc[kCount]) {
    acc[0] += j[0] * g;
    acc[1] += j[1] * g;
    acc[2] += j[2] * g;
    acc[3] += j[3] * g;
    acc[4] += j[0];
    acc[5] += j[1];
    acc[6] += j[2];
    acc[7] += j[3];
    acc[8] += g * g;
    acc[9] += g;
    acc[10] += g * e;
    acc[11] += e;
  }
};

CoreSums core_sums(const RegionPixels &px, const double *g, const double *jac, double a, double c) {
  Pair acc[CoreTerms::kCount] = {};
  sweep<CoreTerms>(px, g, jac, a, c, acc);
  CoreSums s;
  int n = 0;
  for (int k = 0; k < 4; ++k) {
    for (int l = k; l < 4; ++l) {
      s.dd[k][l] = lanes(acc[n++]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    s.de[k] = lanes(acc[10 + k]);
  }
  s.ee = lanes(acc[14]);
  return s;
}

LinearSums linear_sums(const RegionPixels &px, const double *g, const double *jac, double a,
                       double c) {
  Pair acc[LinearTerms::kCount] = {};
  sweep<LinearTerms>(px, g, jac, a, c, acc);
  LinearSums s;
  for (int k = 0; k < 4; ++k) {
    s.dg[k] = lanes(acc[k]);
    s.d1[k] = lanes(acc[4 + k]);
  }
  s.gg = lanes(acc[8]);
  s.g1 = lanes(acc[9]);
  s.ge = lanes(acc[10]);
  s.e1 = lanes(acc[11]);
  return s;
}

// Scales of the columns: 1 / norm, so that the scaled J'J has a unit diagonal (1 for a zero
// column, which leaves the matrix singular).
template <int P> Eigen::Matrix<double, P, 1> column_scales(const Eigen::Matrix<double, P, P> &H) {
  Eigen::Matrix<double, P, 1> s;
  for (int k = 0; k < P; ++k) {
    s(k) = H(k, k) > 0.0 ? 1.0 / std::sqrt(H(k, k)) : 1.0;
  }
  return s;
}

// The same least-squares problem in P + 1 rows: a P x P factor F with F'F = J'J over a zero row,
// and a residual [h; t] with F'h = J'e and |h|^2 + t^2 = e'e. Any orthogonal transform of the
// pixels' problem gives the same Levenberg-Marquardt steps, so the solver sees this one and never
// a matrix of the region's size.
template <int P> void compress(const Normal<P> &n, Eigen::MatrixXd &fjac, Eigen::VectorXd &fvec) {
  using Mat = Eigen::Matrix<double, P, P>;
  using Vec = Eigen::Matrix<double, P, 1>;
  const Vec s = column_scales<P>(n.H);
  const Mat Hs = s.asDiagonal() * n.H * s.asDiagonal();
  const Vec bs = s.cwiseProduct(n.b);
  Mat F;
  Vec h;
  Eigen::LLT<Mat> llt(Hs);
  if (llt.info() == Eigen::Success) {
    // Hs = U'U: F = U S^-1, h = U'^-1 S b.
    const Mat U = llt.matrixU();
    F = U * s.cwiseInverse().asDiagonal();
    h = llt.matrixL().solve(bs);
  } else {
    // Rank-deficient: Hs = V diag(w) V', F = diag(sqrt(w)) V' S^-1, h on the nonzero w only.
    Eigen::SelfAdjointEigenSolver<Mat> es(Hs);
    const Vec w = es.eigenvalues();
    const Mat V = es.eigenvectors();
    const double floor = w.maxCoeff() * P * std::numeric_limits<double>::epsilon();
    for (int k = 0; k < P; ++k) {
      if (w(k) > floor) {
        const double root = std::sqrt(w(k));
        F.row(k) = root * V.col(k).transpose() * s.cwiseInverse().asDiagonal();
        h(k) = V.col(k).dot(bs) / root;
      } else {
        F.row(k).setZero();
        h(k) = 0.0;
      }
    }
  }
  fjac.resize(P + 1, P);
  fjac.topRows(P) = F;
  fjac.row(P).setZero();
  fvec.resize(P + 1);
  fvec.head(P) = h;
  const double rest = n.ss - h.squaredNorm();
  fvec(P) = rest > 0.0 ? std::sqrt(rest) : 0.0;
}

template <int P> bool uncertainties(const Normal<P> &n, double s2, double *errors);

// One evaluation's outcome, kept for the solver's next Jacobian and for the result.
template <int P> struct Point {
  double q[P];
  Normal<P> normal;
  Eigen::MatrixXd fjac;
  bool valid = false;
};

// The solver's side of a problem D over P values, which D provides as its members last, base,
// failure, started, px, regions, ws, evaluations, image_at, image_valid, evaluate(q, fvec) and
// compute(mp) (the image and derivatives into the workspace).
template <class D, int P> struct LmProblem : Eigen::DenseFunctor<double> {
  LmProblem() : Eigen::DenseFunctor<double>(P, P + 1) {}

  D &self() { return static_cast<D &>(*this); }
  const D &self() const { return static_cast<const D &>(*this); }

  // The model and its derivatives at q's x, y, z, r into the workspace, unless they hold them
  // already (the other values change no image); false when a table cannot be allocated.
  bool model_at(const double *q) {
    D &d = self();
    if (d.image_valid && std::memcmp(d.image_at, q, sizeof d.image_at) == 0) {
      return true;
    }
    const ModelParams mp{q[0],        q[1],           q[2],
                         q[3],        d.regions.pix,  d.regions.lambda,
                         d.regions.N, d.regions.rows, d.regions.cols};
    ++d.evaluations;
    std::memcpy(d.image_at, q, sizeof d.image_at);
    d.image_valid = d.compute(mp);
    if (!d.image_valid) {
      d.failure = kFitFailedAllocation;
    }
    return d.image_valid;
  }

  int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) {
    D &d = self();
    if (d.evaluate(x.data(), fvec)) {
      return 0;
    }
    if (d.failure != 0) {
      return -1;
    }
    if (!d.started) {
      d.failure = kFitFailedNotFinite; // nothing to step back to from the start
      return -1;
    }
    // A trial where the model is not finite counts as one that raised the sum of squares
    // enormously: the solver rejects it and shrinks its trust region.
    fvec.setZero(P + 1);
    fvec(P) = std::numeric_limits<double>::max();
    return 0;
  }

  int df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) {
    D &d = self();
    // The solver asks for the Jacobian at the point it evaluated last, except on a path it
    // never takes; evaluate again there rather than hand out another point's.
    if (!d.last.valid || std::memcmp(d.last.q, x.data(), sizeof d.last.q) != 0) {
      Eigen::VectorXd scratch(P + 1);
      if (!d.evaluate(x.data(), scratch)) {
        if (d.failure == 0) {
          d.failure = kFitFailedNotFinite;
        }
        return -1;
      }
    }
    fjac = d.last.fjac;
    d.base.valid = true;
    std::memcpy(d.base.q, d.last.q, sizeof d.base.q);
    d.base.normal = d.last.normal;
    return 0;
  }

  // True when the step just accepted, from base to q (the latest evaluation), lowered the sum of
  // squares by at most kFitNoiseTol s^2 and moved every value by at most kFitNoiseTol of its
  // uncertainty at q: the noise, not the tolerances relative to the sum of squares and to the
  // values, says the fit has reached its minimum.
  bool step_within_noise(const double *q) const {
    const D &d = self();
    const Point<P> &last = d.last, &base = d.base;
    if (!last.valid || !base.valid || std::memcmp(last.q, q, sizeof last.q) != 0) {
      return false;
    }
    const double s2 = last.normal.ss / static_cast<double>(d.px.used - P);
    double errors[P];
    if (!(base.normal.ss - last.normal.ss <= kFitNoiseTol * s2) ||
        !uncertainties<P>(last.normal, s2, errors)) {
      return false;
    }
    for (int k = 0; k < P; ++k) {
      if (!(std::fabs(last.q[k] - base.q[k]) <= kFitNoiseTol * errors[k])) {
        return false;
      }
    }
    return true;
  }
};

int32_t status_of(Eigen::LevenbergMarquardtSpace::Status s) {
  using namespace Eigen::LevenbergMarquardtSpace;
  switch (s) {
  case RelativeReductionTooSmall:
    return kFitConvergedReduction;
  case RelativeErrorTooSmall:
    return kFitConvergedStep;
  case RelativeErrorAndReductionTooSmall:
    return kFitConvergedBoth;
  case CosinusTooSmall:
  case GtolTooSmall: // orthogonal to machine precision: kFitGtol = 0 is met as far as it can be
    return kFitConvergedGradient;
  case Running:
  case TooManyFunctionEvaluation:
    return kFitIterationLimit;
  case FtolTooSmall:
  case XtolTooSmall:
    return kFitFailedNoProgress;
  default:
    return kFitFailedNoProgress;
  }
}

// Where the solver left a fit: status a FitStatus, negative when the fit fails here (at is then
// null), else at the point whose sums give the result.
template <int P> struct LmOutcome {
  int32_t status;
  int32_t iterations;
  const Point<P> *at;
};

// Runs the solver on problem from x (left at its end point) until it stops, the noise says the
// step was the last, or kFitMaxIterations.
template <int P, class Problem> LmOutcome<P> minimize(Problem &problem, Eigen::VectorXd &x) {
  Eigen::LevenbergMarquardt<Problem> lm(problem);
  lm.setFtol(kFitFtol);
  lm.setXtol(kFitXtol);
  lm.setGtol(kFitGtol);
  lm.setFactor(kFitStepBound);
  lm.setMaxfev(kFitMaxEvaluations);
  using Eigen::LevenbergMarquardtSpace::Status;
  Status s = lm.minimizeInit(x);
  int32_t iterations = 0;
  bool noise_converged = false;
  if (s == Eigen::LevenbergMarquardtSpace::NotStarted) {
    do {
      s = lm.minimizeOneStep(x);
      ++iterations;
      if (s == Eigen::LevenbergMarquardtSpace::Running && problem.step_within_noise(x.data())) {
        noise_converged = true;
        break;
      }
    } while (s == Eigen::LevenbergMarquardtSpace::Running && iterations < kFitMaxIterations);
  }
  if (problem.failure != 0 || s == Eigen::LevenbergMarquardtSpace::UserAsked ||
      s == Eigen::LevenbergMarquardtSpace::ImproperInputParameters) {
    return {problem.failure != 0 ? problem.failure : kFitFailedNoProgress, iterations, nullptr};
  }
  const int32_t status = noise_converged ? kFitConvergedNoise : status_of(s);
  // The result is the latest evaluation when that was accepted, else the latest Jacobian's point.
  const Point<P> *at = nullptr;
  if (problem.last.valid && std::memcmp(problem.last.q, x.data(), sizeof problem.last.q) == 0) {
    at = &problem.last;
  } else if (problem.base.valid &&
             std::memcmp(problem.base.q, x.data(), sizeof problem.base.q) == 0) {
    at = &problem.base;
  }
  if (status < 0 || at == nullptr) {
    return {status < 0 ? status : kFitFailedNoProgress, iterations, nullptr};
  }
  return {status, iterations, at};
}

// Standard uncertainties sqrt(diag(s^2 (J'J)^-1)) from the normal equations at the result; false
// when J'J is singular (see kFitSingularRcond).
template <int P> bool uncertainties(const Normal<P> &n, double s2, double *errors) {
  using Mat = Eigen::Matrix<double, P, P>;
  using Vec = Eigen::Matrix<double, P, 1>;
  for (int k = 0; k < P; ++k) {
    if (!(n.H(k, k) > 0.0)) {
      return false;
    }
  }
  const Vec s = column_scales<P>(n.H);
  const Mat Hs = s.asDiagonal() * n.H * s.asDiagonal();
  Eigen::LLT<Mat> llt(Hs);
  if (llt.info() != Eigen::Success || !(llt.rcond() >= kFitSingularRcond)) {
    return false;
  }
  const Mat inv = llt.solve(Mat::Identity());
  for (int k = 0; k < P; ++k) {
    errors[k] = std::sqrt(s2 * inv(k, k)) * s(k);
  }
  return true;
}

} // namespace

} // namespace zerpina

#endif
