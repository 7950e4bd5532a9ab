// The fit engine: Levenberg-Marquardt (Eigen's port of MINPACK's lmder) over a region's pixels,
// with compute_model_jacobian's derivatives, one region at a time or a batch over threads.
#include "fit.h"
#include "fit_workspace.h"
#include "model_sums.h"
#include "seams.h"

// Eigen's products must never start threads of their own, and the core prints nothing.
#define EIGEN_DONT_PARALLELIZE
#define EIGEN_NO_IO
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <unsupported/Eigen/LevenbergMarquardt>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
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

// Test and benchmark seam: report the white-noise errors sqrt(diag(s^2 (J'J)^-1)) instead.
bool g_white_noise_errors = false;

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
  s.ee = s.ee + 2.0 * (dc * s.e1 + da * s.ge) +
         (dc * dc * n + 2.0 * dc * da * s.g1 + da * da * s.gg);
  for (int k = 0; k < 4; ++k) {
    s.de[k] = s.de[k] + (dc * s.d1[k] + da * s.dg[k]);
  }
  s.ge = s.ge + (dc * s.g1 + da * s.gg);
  s.e1 = s.e1 + (dc * n + da * s.g1);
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

  RegionProblem(const FitRegions &r, const RegionPixels &p, FitWorkspace *w)
      : regions(r), px(p), ws(w) {}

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
    if (!compute_model_sums(mp, px.region, a, c, P == 6, &s, nullptr, ws->tables)) {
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

// The uncertainties for noise correlated between pixels (core/noise.h) at the result q, whose J'J
// is H: the model and its derivatives once more, stored, the free parameters' columns built from
// them. 0, or the status that ends the fit (errors NaN).
template <int P>
int32_t noise_errors(const FitRegions &regions, const RegionPixels &px, const double *q,
                     const double *H, FitResult *result, FitWorkspace *ws) {
  if (g_white_noise_errors) {
    return 0;
  }
  const ModelParams mp{q[0],           q[1],      q[2],         q[3],        regions.pix,
                       regions.lambda, regions.N, regions.rows, regions.cols};
  if (!compute_model_jacobian(mp, ws->image, ws->jac, ws->tables) ||
      !ws->noise.reserve(P, regions.rows, regions.cols)) {
    return kFitFailedAllocation;
  }
  const int64_t n = px.total;
  if constexpr (P == 6) {
    // Columns a d_k, g and 1; the model c + a g.
    const double a = q[4], c = q[5];
    for (int k = 0; k < 4; ++k) {
      for (int64_t i = 0; i < n; ++i) {
        ws->jac[k * n + i] *= a;
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      const double g = ws->image[i];
      ws->jac[4 * n + i] = g;
      ws->jac[5 * n + i] = 1.0;
      ws->image[i] = c + a * g;
    }
  }
  const NoiseRegion region{px.region, ws->image, ws->jac,      px.present,
                           H,         P,         regions.rows, regions.cols};
  return correlated_errors(region, ws->noise, result->errors, nullptr) ? 0 : kFitFailedSingular;
}

template <int P>
void fit_with(const FitRegions &regions, const RegionPixels &px, const double *start,
              FitResult *result, FitWorkspace *ws) {
  RegionProblem<P> problem(regions, px, ws);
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
                 noise_errors<P>(regions, px, at->q, at->normal.H.data(), result, ws)) {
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

int64_t region_pixels(const FitRegions &regions) {
  return static_cast<int64_t>(regions.rows) * static_cast<int64_t>(regions.cols);
}

} // namespace

void fit_with_stored_jacobian(bool stored) { g_stored_jacobian = stored; }

void fit_with_white_noise_errors(bool white) { g_white_noise_errors = white; }

void fit_region(const FitRegions &regions, int32_t k, const double *start, int32_t nparams,
                FitResult *result, FitWorkspace *ws) {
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
  if (regions.model == kModelOpaque) {
    if (nparams == 4) {
      fit_with_opaque<4>(regions, px, start, result, ws);
    } else {
      fit_with_opaque<5>(regions, px, start, result, ws);
    }
  } else if (nparams == 4) {
    fit_with<4>(regions, px, start, result, ws);
  } else {
    fit_with<6>(regions, px, start, result, ws);
  }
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
