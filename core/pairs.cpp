// Two opaque particles one in front of the other: their joint fit (Levenberg-Marquardt in all 9
// values at once), and the detector's trial of a particle found as two.
#include "pairs.h"

#include "fit_workspace.h"
#include "refine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zerpina {

namespace {

constexpr int32_t P = kPairValues;
// A start in the right basin converges in 4 to 40 iterations; one that has not by then wanders.
constexpr int32_t kPairIterations = 50;
// The damping's bounds: beyond the upper the step is nil and the fit ends.
constexpr double kPairDampingStart = 1e-3;
constexpr double kPairDampingMax = 1e10;
// A step that lowers the sum of squares by less than this fraction of it (or by less than
// kFitNoiseTol of the noise variance) ends the fit.
constexpr double kPairFtol = 1e-8;

// The normal equations of one evaluation.
struct PairNormal {
  double H[P][P];
  double g[P];
  double ss;
};

// The pair's model, its derivatives and the normal equations at q; false where a block could not
// be had or the model is not finite.
class PairModel {
public:
  PairModel(const PairRegion &r, PairScratch &s) : r_(r), s_(s), n_(int64_t{r.rows} * r.cols) {}

  bool ready() { return s_.reserve(n_); }

  int64_t finite() const {
    int64_t m = 0;
    for (int64_t i = 0; i < n_; ++i) {
      m += std::isfinite(r_.data[i]) ? 1 : 0;
    }
    return m;
  }

  bool evaluate(const double *q, bool two, PairNormal *out) {
    double *b = s_.block.data;
    double *u1r = b, *u1i = b + n_, *u2r = b + 2 * n_, *u2i = b + 3 * n_;
    double *f1r = b + 4 * n_, *f1i = b + 5 * n_, *f2r = b + 6 * n_, *f2i = b + 7 * n_;
    double *img1 = b + 8 * n_, *img2 = b + 9 * n_, *jac1 = b + 10 * n_, *jac2 = b + 14 * n_;
    const ModelParams m1{q[0], q[1], q[2], q[3], r_.pix, r_.lambda, r_.N, r_.rows, r_.cols};
    const ModelParams m2{q[4], q[5], q[6], q[7], r_.pix, r_.lambda, r_.N, r_.rows, r_.cols};
    if (two) {
      if (!compute_opaque_field(m1, u1r, u1i, s_.tables) ||
          !compute_opaque_field(m2, u2r, u2i, s_.tables)) {
        return false;
      }
    } else {
      std::fill(u2r, u2r + 2 * n_, 0.0);
    }
    // Each disc is drawn beside the others' field and its partner's.
    for (int64_t i = 0; i < n_; ++i) {
      const double br = r_.field_re != nullptr ? r_.field_re[i] : 0.0;
      const double bi = r_.field_im != nullptr ? r_.field_im[i] : 0.0;
      f1r[i] = br + u2r[i];
      f1i[i] = bi + u2i[i];
      if (two) {
        f2r[i] = br + u1r[i];
        f2i[i] = bi + u1i[i];
      }
    }
    if (!compute_opaque_jacobian(m1, f1r, f1i, img1, jac1, s_.tables) ||
        (two && !compute_opaque_jacobian(m2, f2r, f2i, img2, jac2, s_.tables))) {
      return false;
    }
    const double c = q[8];
    PairNormal &o = *out;
    std::memset(&o, 0, sizeof o);
    for (int64_t i = 0; i < n_; ++i) {
      const double d = r_.data[i];
      if (!std::isfinite(d)) {
        continue;
      }
      // img1 + img2 holds the pair's cross term 2 Re(U1 conj(U2)) twice and the beam once too
      // often.
      const double m =
          two ? img1[i] + img2[i] - 1.0 - 2.0 * (u1r[i] * u2r[i] + u1i[i] * u2i[i]) : img1[i];
      const double e = c * m - d;
      double j[P];
      for (int k = 0; k < 4; ++k) {
        j[k] = c * jac1[k * n_ + i];
        j[4 + k] = two ? c * jac2[k * n_ + i] : 0.0;
      }
      j[8] = m;
      for (int k = 0; k < P; ++k) {
        for (int l = k; l < P; ++l) {
          o.H[k][l] += j[k] * j[l];
        }
        o.g[k] += j[k] * e;
      }
      o.ss += e * e;
    }
    for (int k = 0; k < P; ++k) {
      for (int l = 0; l < k; ++l) {
        o.H[k][l] = o.H[l][k];
      }
    }
    bool finite = std::isfinite(o.ss);
    for (int k = 0; k < P && finite; ++k) {
      finite = std::isfinite(o.g[k]) && std::isfinite(o.H[k][k]);
    }
    return finite;
  }

private:
  const PairRegion &r_;
  PairScratch &s_;
  int64_t n_;
};

// A's Cholesky factor L (A symmetric positive definite, n x n) in its lower triangle, in place;
// false where A is not positive definite.
bool cholesky_factor(double A[P][P], int32_t n) {
  for (int j = 0; j < n; ++j) {
    double s = A[j][j];
    for (int k = 0; k < j; ++k) {
      s -= A[j][k] * A[j][k];
    }
    if (!(s > 0.0)) {
      return false;
    }
    A[j][j] = std::sqrt(s);
    for (int i = j + 1; i < n; ++i) {
      double t = A[i][j];
      for (int k = 0; k < j; ++k) {
        t -= A[i][k] * A[j][k];
      }
      A[i][j] = t / A[j][j];
    }
  }
  return true;
}

// Solves L L' x = b with L from cholesky_factor.
void cholesky_back(const double L[P][P], const double *b, double *x, int32_t n) {
  double y[P];
  for (int i = 0; i < n; ++i) {
    double t = b[i];
    for (int k = 0; k < i; ++k) {
      t -= L[i][k] * y[k];
    }
    y[i] = t / L[i][i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double t = y[i];
    for (int k = i + 1; k < n; ++k) {
      t -= L[k][i] * x[k];
    }
    x[i] = t / L[i][i];
  }
}

// Solves A x = b (A symmetric positive definite, n x n) by Cholesky in place; false where A is
// not positive definite.
bool cholesky_solve(double A[P][P], const double *b, double *x, int32_t n) {
  if (!cholesky_factor(A, n)) {
    return false;
  }
  cholesky_back(A, b, x, n);
  return true;
}

} // namespace

bool fit_pair(const PairRegion &region, const double *start, bool two, PairFit *out,
              PairScratch &s) {
  PairFit &f = *out;
  f = PairFit{};
  f.ok = false;
  std::memcpy(f.q, start, sizeof f.q);
  for (int k = 0; k < P; ++k) {
    f.errors[k] = std::numeric_limits<double>::quiet_NaN();
  }
  PairModel model(region, s);
  f.pixels = model.finite();
  if (!all_finite(start, P) || f.pixels <= P || !model.ready()) {
    return false;
  }
  PairNormal now, trial;
  if (!model.evaluate(f.q, two, &now)) {
    return false;
  }
  f.ss = now.ss;
  f.variance = now.ss / static_cast<double>(f.pixels - P);
  if (!two) {
    f.ok = true;
    return true;
  }
  double mu = kPairDampingStart;
  for (int32_t it = 0; it < kPairIterations; ++it) {
    f.iterations = it + 1;
    // Marquardt's scaling: the damping in units of each value's own curvature.
    double A[P][P], step[P], rhs[P];
    for (int k = 0; k < P; ++k) {
      for (int l = 0; l < P; ++l) {
        A[k][l] = now.H[k][l];
      }
      const double dk = std::max(now.H[k][k], 1e-300);
      A[k][k] += mu * dk;
      rhs[k] = -now.g[k];
    }
    if (!cholesky_solve(A, rhs, step, P)) {
      mu *= 10.0;
      if (mu > kPairDampingMax) {
        break;
      }
      continue;
    }
    double q[P];
    for (int k = 0; k < P; ++k) {
      q[k] = f.q[k] + step[k];
    }
    const bool taken =
        q[2] > 0.0 && q[6] > 0.0 && model.evaluate(q, true, &trial) && trial.ss < now.ss;
    if (!taken) {
      mu *= 4.0;
      if (mu > kPairDampingMax) {
        break;
      }
      continue;
    }
    const double drop = now.ss - trial.ss;
    std::memcpy(f.q, q, sizeof q);
    now = trial;
    mu = std::max(mu / 3.0, 1e-12);
    const double var = now.ss / static_cast<double>(f.pixels - P);
    if (drop <= kPairFtol * now.ss || drop <= kFitNoiseTol * var) {
      break;
    }
  }
  f.ss = now.ss;
  f.variance = now.ss / static_cast<double>(f.pixels - P);
  f.q[2] = std::fabs(f.q[2]);
  f.q[3] = std::fabs(f.q[3]);
  f.q[6] = std::fabs(f.q[6]);
  f.q[7] = std::fabs(f.q[7]);
  // The uncertainties from the inverse of J'J, column by column, J'J factored once.
  double L[P][P];
  std::memcpy(L, now.H, sizeof L);
  if (cholesky_factor(L, P)) {
    for (int k = 0; k < P; ++k) {
      double e[P] = {}, col[P];
      e[k] = 1.0;
      cholesky_back(L, e, col, P);
      if (col[k] > 0.0) {
        f.errors[k] = std::sqrt(f.variance * col[k]);
      }
    }
  }
  f.ok = all_finite(f.q, P) && std::isfinite(f.ss);
  return true;
}

namespace {

// The start search about a peak looks this many depth nodes either side of its node (as the
// candidates' does).
constexpr int32_t kPairNodes = 3;
// The other of a pair is started at this many depths even in log depth over the range (the joint
// fit finds a disc's depth from within a fifth or so of it), none within kPairApart of the
// anchor's.
constexpr int32_t kPairGrid = 8;
constexpr double kPairApart = 1.2;
// The pair kept must leave at most this fraction of the sum of squares the one left; and a
// particle is tried only where it leaves more than kPairExcess times the noise's.
constexpr double kPairGain = 0.5;
constexpr double kPairExcess = 2.0;
// A pair leaving this fraction or less of what the one left is taken without trying the other
// starts (a blend's pair leaves 0.04 to 0.25 of it, another minimum of the two 0.4 or more).
constexpr double kPairClear = 0.2;
// Starts tried at most: the pair found (or the peak's start beside the particle) and the grid.
constexpr int32_t kPairStarts = 1 + kPairGrid;

// One trial: the particle, the neighbour its pair may hold (or -1), the cue, and the outcome.
struct PairTrial {
  int32_t k, m;
  PairCue cue;
  bool keep;
  double q[2][kFitMaxParams];
  double errors[2][kFitMaxParams];
  double variance;
  int64_t pixels;
};

// The region of side about (x, y) with the particles found subtracted but members (n of them)
// given back, and the others' field beside it (s.field, as load_region leaves it).
bool load_without(const Detector &d, double x, double y, int32_t side, const int32_t *members,
                  int32_t n, FitScratch &s, int32_t *sr, int32_t *sc, double *dx, double *dy) {
  int32_t finite;
  if (!d.load_region(x, y, side, -1, s, sr, sc, dx, dy, &finite)) {
    return false;
  }
  const int64_t pixels = int64_t{*sr} * *sc;
  double *reg = s.region.data;
  for (int32_t t = 0; t < n; ++t) {
    const int32_t m = members[t];
    if (!d.shown_ok[m]) {
      continue; // not yet in the frame's model
    }
    const double *q = d.shown.data + 6 * int64_t{m};
    if (!add_models(d.opt.model, q, 1, 1.0, *dx, *dy, d.frame.pix, d.frame.lambda, d.frame.N, *sr,
                    *sc, -1, reg, s.ms)) {
      return false;
    }
    if (!d.coherent() || s.field.data == nullptr) {
      continue;
    }
    // Its field taken out of the others' and its cross terms with them given back:
    // 2 c_m Re(conj(B') U_m), B' the others' field without it.
    double *bre = s.field.data, *bim = bre + pixels, *ure = bim + pixels, *uim = ure + pixels;
    const ModelParams mp{q[0] - *dx,     q[1] - *dy, q[2], q[3], d.frame.pix,
                         d.frame.lambda, d.frame.N,  *sr,  *sc};
    if (!compute_opaque_field(mp, ure, uim, s.ms.opaque)) {
      return false;
    }
    const double c = q[5], w = c / d.level;
    for (int64_t i = 0; i < pixels; ++i) {
      bre[i] -= w * ure[i];
      bim[i] -= w * uim[i];
      reg[i] += 2.0 * c * (bre[i] * ure[i] + bim[i] * uim[i]);
    }
  }
  return true;
}

// An opaque start (frame geometry) searched over [zlo, zhi] in a region of the option's size
// about (x, y) with the particles found but members subtracted; false where none was found.
bool span_start(const Detector &d, double x, double y, double zlo, double zhi,
                const int32_t *members, int32_t n, FitScratch &s, double *q) {
  if (!(zlo < zhi)) {
    return false;
  }
  int32_t sr, sc;
  double dx, dy;
  if (!load_without(d, x, y, d.opt.region, members, n, s, &sr, &sc, &dx, &dy)) {
    return false;
  }
  const FitRegions small{s.region.data, sr, sc, 1, d.frame.pix, d.frame.lambda, d.frame.N};
  const EstimateRanges ranges{zlo, zhi, d.opt.rmin, d.opt.rmax};
  if (!estimate_start(small, 0, x - dx, y - dy, ranges, q, s.ws)) {
    return false;
  }
  const FitRegions opaque{s.region.data,  sr,        sc,          1, d.frame.pix,
                          d.frame.lambda, d.frame.N, kModelOpaque};
  refine_opaque_start(opaque, 0, ranges, q, s.ws);
  q[0] += dx;
  q[1] += dy;
  return all_finite(q, kFitMaxParams);
}

// A particle of the pair as the detector keeps it (6 values, a = -4 c).
void particle_of(const PairFit &f, int32_t which, double *q, double *e) {
  const double *v = f.q + 4 * which;
  for (int k = 0; k < 4; ++k) {
    q[k] = v[k];
    e[k] = f.errors[4 * which + k];
  }
  q[4] = -4.0 * f.q[8];
  q[5] = f.q[8];
  e[4] = 4.0 * f.errors[8];
  e[5] = f.errors[8];
}

// Whether the pair's two are particles to report, two (not one fitted twice) and both within
// kDuplicatePixels of the particle at (x, y) (region geometry): one slid onto a neighbour further
// out takes up that one's pattern at a false depth, and a neighbour that far is found alone.
bool pair_holds(const Detector &d, const PairFit &f, double x, double y) {
  if (!f.ok) {
    return false;
  }
  DetectedParticle a{}, b{};
  particle_of(f, 0, a.params, a.errors);
  particle_of(f, 1, b.params, b.errors);
  const double near = kDuplicatePixels * d.p;
  return all_finite(a.errors, kFitMaxParams) && all_finite(b.errors, kFitMaxParams) &&
         d.reported(a) && d.reported(b) &&
         !d.same_particle(a.params, a.errors, b.params, b.errors) &&
         std::hypot(a.params[0] - x, a.params[1] - y) <= near &&
         std::hypot(b.params[0] - x, b.params[1] - y) <= near;
}

// The region of the joint fits about the particle (side_at the farthest depth, which the grid's
// starts reach) with the pair given back, into s; false where it could not be had.
bool load_pair_region(const Detector &d, const double *qk, const int32_t *members, int32_t nm,
                      FitScratch &s, PairRegion *region, double *dx, double *dy) {
  int32_t sr, sc;
  if (!load_without(d, qk[0], qk[1], d.side_at(d.opt.zmax), members, nm, s, &sr, &sc, dx, dy)) {
    return false;
  }
  *region = PairRegion{s.region.data, sr, sc, d.frame.pix, d.frame.lambda, d.frame.N};
  if (d.coherent() && s.field.data != nullptr) {
    region->field_re = s.field.data;
    region->field_im = s.field.data + int64_t{sr} * sc;
  }
  return true;
}

void run_trial(const Detector &d, PairTrial &t, FitScratch &s, PairScratch &ps) {
  t.keep = false;
  const double *qk = d.found.data + 6 * int64_t{t.k};
  const double *qm = t.m >= 0 ? d.found.data + 6 * int64_t{t.m} : nullptr;
  const int32_t members[2] = {t.k, t.m};
  const int32_t nm = t.m >= 0 ? 2 : 1;
  PairRegion region{};
  double dx, dy;
  const auto start_of = [&](const double *a, const double *b, double *v) {
    for (int32_t w = 0; w < 2; ++w) {
      const double *src = w == 0 ? a : b;
      v[4 * w] = src[0] - dx;
      v[4 * w + 1] = src[1] - dy;
      v[4 * w + 2] = src[2];
      v[4 * w + 3] = src[3];
    }
    v[8] = qk[5];
  };
  // What the particle found (or the pair found) explains of the region as it stands: where it
  // leaves little beyond the noise, there is no second disc to find.
  double v[kPairValues];
  double base;
  {
    if (!load_pair_region(d, qk, members, nm, s, &region, &dx, &dy)) {
      return;
    }
    start_of(qk, qm != nullptr ? qm : qk, v);
    PairModel model(region, ps);
    PairNormal at;
    if (!model.ready() || !model.evaluate(v, qm != nullptr, &at)) {
      return;
    }
    base = at.ss;
    const double floor = static_cast<double>(model.finite()) * d.noise * d.noise;
    if (!(base > kPairExcess * floor)) {
      return;
    }
  }
  // Starts of the two: 6 values each, frame geometry.
  double firsts[kPairStarts][kFitMaxParams], seconds[kPairStarts][kFitMaxParams];
  int32_t nstarts = 0;
  const auto add = [&](const double *a, const double *b) {
    std::memcpy(firsts[nstarts], a, sizeof firsts[0]);
    std::memcpy(seconds[nstarts], b, sizeof seconds[0]);
    ++nstarts;
  };
  if (qm != nullptr) {
    add(qk, qm);
  } else {
    // The peak's own depth, the particle subtracted.
    const int32_t node = t.cue.node;
    const double zlo = d.z[std::min(d.plan.nodes - 1, node + kPairNodes)];
    const double zhi = d.z[std::max(0, node - kPairNodes)];
    double q[kFitMaxParams];
    if (span_start(d, t.cue.x, t.cue.y, zlo, zhi, nullptr, 0, s, q)) {
      add(qk, q);
    }
  }
  // One of the two at the depth of the peak the particle was found at (the search's templates
  // answer the pair's rings there, where a single disc's fit slides to a blend), the other
  // started at depths over the whole range: the joint fit finds a disc's depth from within a
  // fifth or so of it.
  const PeakOrigin &from = d.origin[t.k];
  if (from.node >= 0) {
    const double zlo = d.z[std::min(d.plan.nodes - 1, from.node + kPairNodes)];
    const double zhi = d.z[std::max(0, from.node - kPairNodes)];
    double anchor[kFitMaxParams];
    if (span_start(d, from.x, from.y, zlo, zhi, members, nm, s, anchor)) {
      // Its radius left to the fit: the search's, at the blend's depth, takes up the other's
      // rings too.
      anchor[3] = std::sqrt(d.opt.rmin * d.opt.rmax);
      const double ratio = d.opt.zmax / d.opt.zmin;
      for (int32_t g = 0; g < kPairGrid && nstarts < kPairStarts; ++g) {
        double other[kFitMaxParams];
        std::memcpy(other, qk, sizeof other);
        // The particle's fit, a blend, stands between the two: the other beyond it from the
        // anchor's peak.
        other[0] = 2.0 * qk[0] - from.x;
        other[1] = 2.0 * qk[1] - from.y;
        other[2] = d.opt.zmin * std::pow(ratio, (g + 0.5) / kPairGrid);
        other[3] = std::sqrt(d.opt.rmin * d.opt.rmax);
        if (other[2] < anchor[2] * kPairApart && anchor[2] < other[2] * kPairApart) {
          continue; // the anchor's own depth
        }
        add(anchor, other);
      }
    }
  }
  // The starts' searches used the scratch's region: loaded again.
  if (nstarts == 0 || !load_pair_region(d, qk, members, nm, s, &region, &dx, &dy)) {
    return;
  }
  PairFit best;
  best.ok = false;
  for (int32_t i = 0; i < nstarts; ++i) {
    PairFit f;
    start_of(firsts[i], seconds[i], v);
    if (!fit_pair(region, v, true, &f, ps) || !pair_holds(d, f, qk[0] - dx, qk[1] - dy)) {
      continue;
    }
    if (!best.ok || f.ss < best.ss) {
      best = f;
    }
    if (best.ss <= kPairClear * base) {
      break; // a blend's pair found: the sweeps refine it
    }
  }
  if (!best.ok) {
    return;
  }
  // One particle's more explained must stand above what any 4 more values take up of noise, as a
  // candidate's fit must (kSignalFactor); and the pair must leave at most kPairGain of what the
  // one (or the pair found) left. A blend of two discs leaves most of their rings; a real
  // droplet's departures from a disc's image, split between two discs about its depth, go down
  // by a tenth or two.
  const double bar = qm != nullptr ? 0.0
                                   : (kSignalFactor * d.opt.threshold) *
                                         (kSignalFactor * d.opt.threshold) * best.variance;
  if (!(best.ss <= kPairGain * base) || !(base - best.ss > bar)) {
    return;
  }
  for (int32_t w = 0; w < 2; ++w) {
    particle_of(best, w, t.q[w], t.errors[w]);
    t.q[w][0] += dx;
    t.q[w][1] += dy;
  }
  t.variance = best.variance;
  t.pixels = best.pixels;
  t.keep = true;
}

} // namespace

bool try_pairs(Detector &d, Threads threads, const PairCue *cues, int32_t ncues, bool *changed) {
  *changed = false;
  if (d.opt.model != kModelOpaque || ncues <= 0 || d.count == 0) {
    return true;
  }
  Block<PairTrial> trials;
  Block<unsigned char> taken;
  if (!trials.allocate(d.count) || !taken.allocate(d.count)) {
    return false;
  }
  std::memset(taken.data, 0, static_cast<std::size_t>(d.count));
  const double near = kDuplicatePixels * d.p;
  int32_t ntrials = 0;
  // The strongest cues first; a particle in a trial already is in no other.
  Block<int32_t> order;
  if (!order.allocate(ncues)) {
    return false;
  }
  for (int32_t c = 0; c < ncues; ++c) {
    order[c] = c;
  }
  std::sort(order.data, order.data + ncues, [&](int32_t a, int32_t b) {
    return cues[a].snr != cues[b].snr ? cues[a].snr > cues[b].snr : a < b;
  });
  for (int32_t c = 0; c < ncues; ++c) {
    const PairCue &cue = cues[order[c]];
    const int32_t k = cue.k;
    if (k < 0 || k >= d.count || taken[k] || d.paired[k]) {
      continue;
    }
    // The neighbours within reach of a duplicate: one may be the pair's other; with more the
    // particle is not tried.
    const double *qk = d.found.data + 6 * int64_t{k};
    int32_t m = -1, nnear = 0;
    for (int32_t j = 0; j < d.count; ++j) {
      const double *qj = d.found.data + 6 * int64_t{j};
      if (j != k && std::hypot(qj[0] - qk[0], qj[1] - qk[1]) <= near) {
        m = j;
        ++nnear;
      }
    }
    taken[k] = 1;
    d.paired[k] = 1;
    if (nnear > 1 || (m >= 0 && taken[m])) {
      continue;
    }
    if (m >= 0) {
      taken[m] = 1;
      d.paired[m] = 1;
    }
    trials[ntrials].k = k;
    trials[ntrials].m = m;
    trials[ntrials].cue = cue;
    trials[ntrials].keep = false;
    ++ntrials;
  }
  if (ntrials == 0) {
    return true;
  }
  const Detector &cd = d;
  if (!run_jobs<Slot>(
          ntrials, threads, [&](Slot &s) { return d.attach_fit(s); },
          [&](int64_t t, Slot &s) {
            PairScratch ps;
            run_trial(cd, trials[t], s.fit(), ps);
            return true;
          },
          no_finish<Slot>)) {
    return false;
  }
  for (int32_t t = 0; t < ntrials; ++t) {
    const PairTrial &tr = trials[t];
    if (!tr.keep) {
      continue;
    }
    // Of the two, the one nearer the particle's depth keeps its record.
    const double zk = d.found[6 * int64_t{tr.k} + 2];
    const int32_t first =
        std::fabs(std::log(tr.q[0][2] / zk)) <= std::fabs(std::log(tr.q[1][2] / zk)) ? 0 : 1;
    int32_t slot[2] = {tr.k, tr.m};
    if (tr.m < 0) {
      if (!d.grow(d.count + 1)) {
        return false;
      }
      slot[1] = d.count++;
      DetectedParticle &rec = d.records[slot[1]];
      rec = DetectedParticle{};
      rec.snr = tr.cue.snr;
      d.shown_ok[slot[1]] = 0;
    }
    for (int32_t w = 0; w < 2; ++w) {
      const int32_t k = slot[w];
      const int32_t from = w == 0 ? first : 1 - first;
      double *q = d.found.data + 6 * int64_t{k};
      if (!(tr.m < 0 && w == 1)) {
        d.mark_around(q); // its old neighbours see it change
      }
      std::memcpy(q, tr.q[from], 6 * sizeof(double));
      DetectedParticle &rec = d.records[k];
      std::memcpy(rec.params, tr.q[from], sizeof rec.params);
      std::memcpy(rec.errors, tr.errors[from], sizeof rec.errors);
      rec.variance = tr.variance;
      rec.status = kFitConvergedReduction;
      rec.pixels = static_cast<int32_t>(tr.pixels);
      d.dirty[k] = 1;
      d.searched[k] = 0; // its group's refit searches its start again, the other subtracted
      d.paired[k] = 1;
      d.origin[k].node = -1;
      d.mark_around(q);
    }
    *changed = true;
  }
  return true;
}

} // namespace zerpina
