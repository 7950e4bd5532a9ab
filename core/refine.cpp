// The refinement: a candidate's start searched and fitted in its region with the particles found
// subtracted, an edge peak's from centres further out, the better of either sign kept; the
// weaker of two particles that came together dropped.
#include "refine.h"
#include "noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zerpina {

namespace {

// The start search looks this many depth nodes either side of the peak's node.
constexpr int32_t kStartNodes = 3;
// Its distances a step of this phase apart at the region's corner (see search_start): its ridge
// in 1/z spans some ten of them, and the parabola and the pattern search refine between them.
constexpr double kStartPhaseStep = 0.25;
// A group's alternation ends when no member moves by this fraction of its uncertainty.
constexpr double kGroupTolerance = 0.1;

// An opaque fit above this Fresnel number r^2 / (lambda z) may sit in one of a ladder of minima
// in z, a fringe apart at the region's edge (a disc nearer and larger, or farther and smaller,
// matching all rings but the outermost): fits a rung either side are tried, up to kLadderSteps
// rungs each way, and the least variance kept.
constexpr double kLadderFresnel = 0.5;
constexpr int32_t kLadderSteps = 3;

// The ladder's rungs are a fringe apart at the edge of the fit's region: 1/z changes by
// lambda / rho^2, rho the region's half side.
Fitted climb_ladder(const Detector &d, const Fitted &fitted, FitScratch &s) {
  Fitted best = fitted;
  const double *q = fitted.params;
  if (d.opt.model != kModelOpaque || !d.plausible(fitted) ||
      !(q[3] * q[3] / (d.frame.lambda * q[2]) > kLadderFresnel)) {
    return best;
  }
  for (const double sign : {1.0, -1.0}) {
    for (int32_t step = 0; step < kLadderSteps; ++step) {
      const double z = best.params[2];
      const int32_t side = std::min(d.side_at(z), std::min(d.frame.rows, d.frame.cols));
      const double rho = 0.5 * side * d.p;
      const double w = 1.0 / z + sign * d.frame.lambda / (rho * rho);
      if (!(w > 0.0)) {
        break;
      }
      double start[kFitMaxParams];
      std::memcpy(start, best.params, sizeof start);
      start[2] = 1.0 / w;
      const Fitted trial = d.fit_one(start, 0.0, 0.0, -1, s);
      // A lower variance at another minimum (not the same one found again) moves up the ladder.
      if (!d.plausible(trial) || !(trial.variance < best.variance) ||
          !(std::fabs(trial.params[2] - z) > 3.0 * best.errors[2])) {
        break;
      }
      best = trial;
    }
  }
  return best;
}

} // namespace

bool Detector::load_region(double x, double y, int32_t side, int32_t skip, FitScratch &s,
                           int32_t *sr, int32_t *sc, double *dx, double *dy,
                           int32_t *finite) const {
  const int32_t side_r = std::min(side, frame.rows), side_c = std::min(side, frame.cols);
  int32_t j0, i0;
  region_of(x, y, side_r, side_c, &j0, &i0);
  *dx = (x0 + j0 * p) - origin_of(side_r, p);
  *dy = (y0 + i0 * p) - origin_of(side_c, p);
  double *reg = s.region.data;
  *finite = 0;
  for (int32_t i = 0; i < side_c; ++i) {
    const int64_t at = static_cast<int64_t>(i0 + i) * frame.rows + j0;
    const double *src = frame.data + at;
    const double *others = model_frame.data + at;
    for (int32_t j = 0; j < side_r; ++j) {
      // A missing pixel stays non-finite: the start search and the fit leave it out.
      const bool ok = std::isfinite(src[j]);
      reg[static_cast<int64_t>(i) * side_r + j] = ok ? src[j] - others[j] : src[j];
      *finite += ok ? 1 : 0;
    }
  }
  if (coherent() && s.field.data != nullptr) {
    // The others' cross terms taken off too, and their field B = sum U_k (k not the one
    // refitted, whose drawn field is taken out of the frame's) beside the region for its fit.
    const int64_t n = int64_t{side_r} * side_c, pixels = int64_t{frame.rows} * frame.cols;
    double *bre = s.field.data, *bim = bre + n, *ure = bim + n, *uim = ure + n;
    const bool own = skip >= 0 && shown_ok[skip];
    double cj = 0.0;
    if (own) {
      const double *q = shown.data + 6 * static_cast<int64_t>(skip);
      const ModelParams mp{q[0] - *dx,   q[1] - *dy, q[2],   q[3],  frame.pix,
                           frame.lambda, frame.N,    side_r, side_c};
      if (!compute_opaque_field(mp, ure, uim, s.ms.opaque)) {
        return false;
      }
      cj = q[5];
    }
    const double cj2 = cj * std::fabs(cj);
    for (int32_t i = 0; i < side_c; ++i) {
      const int64_t at = static_cast<int64_t>(i0 + i) * frame.rows + j0;
      const double *fr = field_frame.data + at, *fi = fr + pixels, *fq = fi + pixels;
      for (int32_t j = 0; j < side_r; ++j) {
        const int64_t k = static_cast<int64_t>(i) * side_r + j;
        const double ur = own ? ure[k] : 0.0, ui = own ? uim[k] : 0.0;
        const double br = fr[j] - cj * ur, bi = fi[j] - cj * ui;
        const double sq = fq[j] - cj2 * (ur * ur + ui * ui);
        reg[k] -= ((br * br + bi * bi) - sq) / level; // a missing pixel stays non-finite
        bre[k] = br / level;
        bim[k] = bi / level;
      }
    }
  }
  *sr = side_r;
  *sc = side_c;
  // The frame's model holds every particle found: the one refitted is given back.
  if (skip < 0) {
    return true;
  }
  if (!shown_ok[skip]) {
    return true;
  }
  return add_models(opt.model, shown.data + 6 * static_cast<int64_t>(skip), 1, 1.0, *dx, *dy,
                    frame.pix, frame.lambda, frame.N, side_r, side_c, -1, reg, s.ms);
}

void Detector::refine_opaque(double *q, int32_t side_r, int32_t side_c, FitScratch &s) const {
  if (opt.model != kModelOpaque) {
    return;
  }
  const FitRegions small{s.region.data, side_r,       side_c,  1,
                         frame.pix,     frame.lambda, frame.N, kModelOpaque};
  const EstimateRanges ranges{opt.zmin, opt.zmax, opt.rmin, opt.rmax};
  refine_opaque_start(small, 0, ranges, q, s.ws);
  q[4] = -4.0 * q[5];
}

Fitted Detector::fit_one(const double *start, double zlo, double zhi, int32_t skip, FitScratch &s,
                         const int32_t *others, const double *now, int32_t n) const {
  Fitted f{};
  f.ok = false;
  double q[kFitMaxParams];
  for (int k = 0; k < kFitMaxParams; ++k) {
    q[k] = start[k];
  }
  int32_t side_r, side_c, finite;
  double dx, dy;
  // The region about (x, y), with the group's current values subtracted in place of the frame
  // model's values of them.
  const auto load = [&](double x, double y, int32_t side) {
    if (!load_region(x, y, side, skip, s, &side_r, &side_c, &dx, &dy, &finite)) {
      return false;
    }
    for (int32_t m = 0; m < n; ++m) {
      const int32_t k = others[m];
      if ((shown_ok[k] &&
           !add_models(opt.model, shown.data + 6 * int64_t{k}, 1, 1.0, dx, dy, frame.pix,
                       frame.lambda, frame.N, side_r, side_c, -1, s.region.data, s.ms)) ||
          !add_models(opt.model, now + 6 * int64_t{m}, 1, -1.0, dx, dy, frame.pix, frame.lambda,
                      frame.N, side_r, side_c, -1, s.region.data, s.ms)) {
        return false;
      }
    }
    return true;
  };
  if (!std::isfinite(q[2])) {
    if (!load(q[0], q[1], opt.region)) {
      return f;
    }
    // The interference model's start whatever the fit's model (an opaque fit takes its x, y,
    // z, r and c): its closed-form amplitude finds either sign.
    const FitRegions small{s.region.data, side_r, side_c, 1, frame.pix, frame.lambda, frame.N};
    const EstimateRanges ranges{zlo, zhi, opt.rmin, opt.rmax};
    if (!search_start(small, 0, q[0] - dx, q[1] - dy, ranges, kStartPhaseStep, q, s.ws)) {
      return f;
    }
    refine_opaque(q, side_r, side_c, s);
    q[0] += dx;
    q[1] += dy;
  }
  if (!load(q[0], q[1], side_at(q[2]))) {
    return f;
  }
  FitRegions regions{s.region.data, side_r, side_c, 1, frame.pix, frame.lambda, frame.N, opt.model};
  regions.field = coherent() ? s.field.data : nullptr;
  q[0] -= dx;
  q[1] -= dy;
  FitResult res;
  fit_region(regions, 0, q, kFitMaxParams, &res, s.ws);
  for (int k = 0; k < kFitMaxParams; ++k) {
    f.params[k] = res.params[k];
    f.errors[k] = res.errors[k];
  }
  f.params[0] += dx;
  f.params[1] += dy;
  f.variance = res.variance;
  f.iterations = res.iterations;
  f.status = res.status;
  f.pixels = finite;
  f.ok = res.status >= 0 && all_finite(f.params, kFitMaxParams) &&
         all_finite(f.errors, kFitMaxParams) && res.variance > 0.0;
  if (f.ok) {
    const ModelParams mp{res.params[0], res.params[1], res.params[2], res.params[3], frame.pix,
                         frame.lambda,  frame.N,       side_r,        side_c};
    double w;
    if (!s.ms.reserve(int64_t{side_r} * side_c) ||
        !particle_pattern(opt.model, res.params, mp, s.ms.image.data, s.ms, &w)) {
      f.ok = false;
      return f;
    }
    double gg = 0.0;
    for (int64_t i = 0; i < int64_t{side_r} * side_c; ++i) {
      gg += std::isfinite(s.region[i]) ? s.ms.image[i] * s.ms.image[i] : 0.0;
    }
    f.signal = std::fabs(w) * std::sqrt(gg / res.variance);
  }
  return f;
}

double Detector::start_score(const double *peak, double *q, double zlo, double zhi,
                             FitScratch &s) const {
  int32_t side_r, side_c, finite;
  double dx, dy;
  if (!load_region(peak[0], peak[1], opt.region, -1, s, &side_r, &side_c, &dx, &dy, &finite)) {
    return std::numeric_limits<double>::infinity();
  }
  const FitRegions small{s.region.data, side_r, side_c, 1, frame.pix, frame.lambda, frame.N};
  const EstimateRanges ranges{zlo, zhi, opt.rmin, opt.rmax};
  double st[kFitMaxParams];
  if (!search_start(small, 0, q[0] - dx, q[1] - dy, ranges, kStartPhaseStep, st, s.ws)) {
    return std::numeric_limits<double>::infinity();
  }
  const ModelParams mp{st[0],        st[1],   st[2],  st[3], frame.pix,
                       frame.lambda, frame.N, side_r, side_c};
  if (!s.ms.reserve(int64_t{side_r} * side_c) ||
      !compute_model(mp, s.ms.image.data, s.ms.tables, s.ms.held_j1c)) {
    return std::numeric_limits<double>::infinity();
  }
  double ss = 0.0;
  for (int64_t i = 0; i < int64_t{side_r} * side_c; ++i) {
    const double e = s.region[i] - (st[5] + st[4] * s.ms.image[i]);
    ss += std::isfinite(s.region[i]) ? e * e : 0.0; // missing pixels left out
  }
  refine_opaque(st, side_r, side_c, s);
  for (int k = 0; k < kFitMaxParams; ++k) {
    q[k] = st[k];
  }
  q[0] += dx;
  q[1] += dy;
  return ss;
}

int32_t Detector::start_centres(const double *peak, double *centres, int32_t room) const {
  const double lo_x = x0, hi_x = x0 + (frame.rows - 1) * p;
  const double lo_y = y0, hi_y = y0 + (frame.cols - 1) * p;
  double out_x, out_y;
  outward(peak, &out_x, &out_y);
  centres[0] = peak[0];
  centres[1] = peak[1];
  if (out_x == 0.0 && out_y == 0.0) {
    return 1;
  }
  const double slack = opt.margin * p;
  int32_t n = 1;
  for (int32_t step = 1; n < room; ++step) {
    const double x = peak[0] + out_x * step * kEdgeStep * p;
    const double y = peak[1] + out_y * step * kEdgeStep * p;
    if (x < lo_x - slack || x > hi_x + slack || y < lo_y - slack || y > hi_y + slack) {
      break;
    }
    centres[2 * n] = x;
    centres[2 * n + 1] = y;
    ++n;
  }
  return n;
}

bool fit_candidates(Detector &d, Threads threads, const Block<Peak> &cand, int32_t ncand,
                    Block<double> &starts, Block<Fitted> &fits) {
  const Plan &plan = d.plan;
  const DetectOptions &opt = d.opt;
  const auto fit_init = [&](Slot &s) { return d.attach_fit(s); };
  bool memory = true;
  Block<double> bracket;
  Block<double> trials; // per trial: candidate, centre x, y, score, the start's 6 values
  constexpr int32_t kTrialValues = 10;
  constexpr int32_t kMaxTrials = 64;
  if (!fits.allocate(ncand) || !bracket.allocate(2 * int64_t{ncand}) ||
      !trials.allocate(int64_t{kTrialValues} * (kMaxTrials + 2) * ncand)) {
    return false;
  }
  int32_t ntrials = 0;
  // A candidate of one centre has its start searched and fitted in one job, with no score.
  Block<unsigned char> direct;
  Block<int32_t> scored; // the others
  int32_t nscored = 0;
  if (!direct.allocate(ncand) || !scored.allocate(ncand)) {
    return false;
  }
  for (int32_t n = 0; n < ncand; ++n) {
    // Node 0 is the farthest: the depths grow toward lower indices.
    const int32_t node = cand[n].node;
    bracket[2 * n] = d.z[std::min(plan.nodes - 1, node + kStartNodes)];
    bracket[2 * n + 1] = d.z[std::max(0, node - kStartNodes)];
    double centres[2 * kMaxTrials];
    const int32_t c = d.start_centres(starts.data + 6 * n, centres, kMaxTrials);
    if (c > 1) {
      bracket[2 * n] = opt.zmin; // a partial pattern's node says little of its depth
      bracket[2 * n + 1] = opt.zmax;
    }
    double out_x, out_y;
    d.outward(starts.data + 6 * n, &out_x, &out_y);
    direct[n] = out_x == 0.0 && out_y == 0.0 ? 1 : 0;
    if (!direct[n]) {
      scored[nscored++] = n;
    }
    for (int32_t t = 0; t < c; ++t) {
      double *tr = trials.data + int64_t{kTrialValues} * ntrials++;
      tr[0] = n;
      tr[1] = centres[2 * t];
      tr[2] = centres[2 * t + 1];
    }
  }
  // Trials first .. ntrials - 1 scored, each at its own centre, one job each: the fits first,
  // the widest regions (the farthest nodes) before the narrower, so that no long job starts last
  // and keeps the team waiting; each job writes only its own trial's values.
  Block<int32_t> order;
  if (!order.allocate(int64_t{kMaxTrials + 2} * ncand)) {
    return false;
  }
  const auto cost = [&](int32_t t) {
    const int32_t n = static_cast<int32_t>(trials[int64_t{kTrialValues} * t]);
    return direct[n] ? d.side_at(d.z[cand[n].node]) : 0;
  };
  const auto score_trials = [&](int32_t first) {
    for (int32_t t = first; t < ntrials; ++t) {
      order[t - first] = t;
    }
    std::sort(order.data, order.data + (ntrials - first), [&](int32_t a, int32_t b) {
      const int32_t ca = cost(a), cb = cost(b);
      return ca != cb ? ca > cb : a < b;
    });
    return run_jobs<Slot>(
        ntrials - first, threads, fit_init,
        [&](int64_t t, Slot &sl) {
          FitScratch &s = sl.fit();
          double *tr = trials.data + kTrialValues * order[t];
          const int32_t n = static_cast<int32_t>(tr[0]);
          if (direct[n]) {
            const double start[kFitMaxParams] = {tr[1], tr[2], kNaN, kNaN, kNaN, kNaN};
            fits[n] = d.fit_one(start, bracket[2 * n], bracket[2 * n + 1], -1, s);
            return true;
          }
          tr[4] = tr[1];
          tr[5] = tr[2];
          tr[3] = d.start_score(starts.data + 6 * n, tr + 4, bracket[2 * n], bracket[2 * n + 1], s);
          return true;
        },
        no_finish<Slot>);
  };
  memory = score_trials(0);
  if (!memory) {
    return false;
  }
  // Edge candidates: two more centres half a step either side of the best, scored alike.
  const int32_t coarse = ntrials;
  for (int32_t e = 0; e < nscored; ++e) {
    const int32_t n = scored[e];
    double out_x, out_y;
    d.outward(starts.data + 6 * n, &out_x, &out_y);
    const double *best = nullptr;
    for (int32_t t = 0; t < coarse; ++t) {
      const double *tr = trials.data + int64_t{kTrialValues} * t;
      if (static_cast<int32_t>(tr[0]) == n && (best == nullptr || tr[3] < best[3])) {
        best = tr;
      }
    }
    for (const double side : {-0.5, 0.5}) {
      double *tr = trials.data + int64_t{kTrialValues} * ntrials++;
      tr[0] = n;
      tr[1] = best[1] + side * out_x * kEdgeStep * d.p;
      tr[2] = best[2] + side * out_y * kEdgeStep * d.p;
    }
  }
  memory = score_trials(coarse);
  if (!memory) {
    return false;
  }
  // The best start of each candidate (the first on ties), NaN where none was found, and the
  // best of the other sign: only a partial pattern shows at an edge, where a centre further in
  // or out with the amplitude's sign turned explains its rings nearly as well. Both are fitted
  // and the better fit kept.
  Block<double> flipped;
  if (!flipped.allocate(6 * int64_t{std::max(1, nscored)})) {
    return false;
  }
  for (int32_t e = 0; e < nscored; ++e) {
    const int32_t n = scored[e];
    double *q = starts.data + 6 * n;
    double *o = flipped.data + 6 * int64_t{e};
    double best = std::numeric_limits<double>::infinity();
    for (int32_t t = 0; t < ntrials; ++t) {
      const double *tr = trials.data + int64_t{kTrialValues} * t;
      if (static_cast<int32_t>(tr[0]) == n && tr[3] < best) {
        best = tr[3];
        std::memcpy(q, tr + 4, 6 * sizeof(double));
      }
    }
    if (!(best < std::numeric_limits<double>::infinity())) {
      q[0] = kNaN; // no start: the fit fails and the peak is turned down
    }
    double other = std::numeric_limits<double>::infinity();
    o[0] = kNaN;
    for (int32_t t = 0; t < ntrials && std::isfinite(q[0]); ++t) {
      const double *tr = trials.data + int64_t{kTrialValues} * t;
      if (static_cast<int32_t>(tr[0]) == n && tr[3] < other && (tr[8] < 0.0) != (q[4] < 0.0)) {
        other = tr[3];
        std::memcpy(o, tr + 4, 6 * sizeof(double));
      }
    }
  }
  Block<Fitted> second;
  if (!second.allocate(std::max(1, nscored))) {
    return false;
  }
  // The widest regions first, as above.
  Block<int32_t> jobs;
  if (!jobs.allocate(2 * int64_t{std::max(1, nscored)})) {
    return false;
  }
  const auto side_of = [&](int32_t job) {
    const double *q = job % 2 == 0 ? starts.data + 6 * int64_t{scored[job / 2]}
                                   : flipped.data + 6 * int64_t{job / 2};
    return std::isfinite(q[0]) ? d.side_at(q[2]) : 0;
  };
  for (int32_t job = 0; job < 2 * nscored; ++job) {
    jobs[job] = job;
  }
  std::sort(jobs.data, jobs.data + 2 * nscored, [&](int32_t a, int32_t b) {
    const int32_t sa = side_of(a), sb = side_of(b);
    return sa != sb ? sa > sb : a < b;
  });
  memory = run_jobs<Slot>(
      2 * int64_t{nscored}, threads, fit_init,
      [&](int64_t t, Slot &s) {
        const int32_t job = jobs[t];
        const int32_t e = static_cast<int32_t>(job / 2);
        const int32_t n = scored[e];
        if (job % 2 == 0) {
          fits[n] = d.fit_one(starts.data + 6 * n, 0.0, 0.0, -1, s.fit());
        } else {
          const double *o = flipped.data + 6 * int64_t{e};
          second[e] = Fitted{};
          second[e].ok = false;
          if (std::isfinite(o[0])) {
            second[e] = d.fit_one(o, 0.0, 0.0, -1, s.fit());
          }
        }
        return true;
      },
      no_finish<Slot>);
  if (!memory) {
    return false;
  }
  // The better of the two: one worth keeping before one that is not, then the lower variance.
  for (int32_t e = 0; e < nscored; ++e) {
    const int32_t n = scored[e];
    const Fitted &a = fits[n], &b = second[e];
    const bool pa = d.plausible(a), pb = d.plausible(b);
    if (pb && (!pa || b.variance < a.variance)) {
      fits[n] = b;
    }
  }
  // A near opaque fit checked against the rungs of its ladder of minima in z.
  if (opt.model == kModelOpaque) {
    memory = run_jobs<Slot>(
        ncand, threads, fit_init,
        [&](int64_t n, Slot &s) {
          fits[n] = climb_ladder(d, fits[n], s.fit());
          return true;
        },
        no_finish<Slot>);
  }
  return memory;
}

Fitted search_span(const Detector &d, const double *q, int32_t member, int32_t span, FitScratch &s,
                   const int32_t *others, const double *now, int32_t n) {
  // Spans of log depth: over the whole range at once, the start search's far-field start can
  // take a false depth of a near particle.
  const double fresh[kFitMaxParams] = {q[0], q[1], kNaN, kNaN, kNaN, kNaN};
  const double ratio = d.opt.zmax / d.opt.zmin;
  const double lo = d.opt.zmin * std::pow(ratio, static_cast<double>(span) / kGroupSpans);
  const double hi = d.opt.zmin * std::pow(ratio, static_cast<double>(span + 1) / kGroupSpans);
  return d.fit_one(fresh, lo, hi, member, s, others, now, n);
}

bool refit_group(const Detector &d, const int32_t *members, int32_t n, FitScratch &s, Fitted *out,
                 const Fitted *first_spans) {
  double now[6 * kMaxGroup];
  int32_t others[kMaxGroup];
  double others_now[6 * kMaxGroup];
  if (n < 1 || n > kMaxGroup) {
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    std::memcpy(now + 6 * i, d.found.data + 6 * int64_t{members[i]}, 6 * sizeof(double));
    out[i] = Fitted{};
    out[i].ok = false;
  }
  for (int32_t round = 0; round < kGroupRounds; ++round) {
    bool moved = false;
    for (int32_t i = 0; i < n; ++i) {
      int32_t no = 0;
      for (int32_t m = 0; m < n; ++m) {
        if (m != i) {
          others[no] = members[m];
          std::memcpy(others_now + 6 * no, now + 6 * m, 6 * sizeof(double));
          ++no;
        }
      }
      double *q = now + 6 * i;
      Fitted f = d.fit_one(q, 0.0, 0.0, members[i], s, others, others_now, no);
      if (round == 0 && !d.searched[members[i]]) {
        // A member found on the residual that another's first fit left may sit in a false
        // minimum of depth (the other had taken up part of its pattern): its start searched
        // again over the whole range with the others subtracted, the better fit kept; once, in
        // its first group's first round (a start search costs several fits).
        for (int32_t span = 0; span < kGroupSpans; ++span) {
          const Fitted g = i == 0 && first_spans != nullptr
                               ? first_spans[span]
                               : search_span(d, q, members[i], span, s, others, others_now, no);
          if (d.plausible(g) && (!d.plausible(f) || g.variance < f.variance)) {
            f = g;
          }
        }
      }
      // As in a sweep: a refit that slid to a fit no particle gives leaves the values before.
      if (!f.ok || (d.physical(q) && !d.physical(f.params))) {
        continue;
      }
      const double *err = out[i].ok ? out[i].errors : d.records[members[i]].errors;
      for (int m = 0; m < kFitMaxParams; ++m) {
        const double tol = kGroupTolerance * std::max(f.errors[m], err[m]);
        moved = moved || !(std::fabs(f.params[m] - q[m]) <= tol);
      }
      std::memcpy(q, f.params, sizeof f.params);
      out[i] = f;
    }
    if (!moved) {
      break;
    }
  }
  return true;
}

namespace {

// An opaque fit's free parameters: x, y, z, r, c.
constexpr int32_t kOpaqueFree = 5;
// A second particle close beside another in x, y at another depth stays only where the pair
// explains their region better than the better of them alone by more than noise gives: the
// chi-square of the 5 parameters it frees at a chance of 1e-6 (for the noise that the region
// shows); and by this share of what that one's own pattern explains, times the share of the
// residual that is structure rather than white noise. A recorded droplet's pattern differs from
// an opaque disc's, and a second disc at another depth takes up some of what its model leaves
// (a few % of its pattern; two droplets one behind the other gave 11 and 12 %).
constexpr double kTwinNoise = 36.0;
constexpr double kTwinShare = 0.1;

// A twin's test: the variance of a fit in a fixed region, and the fit.
struct TwinFit {
  Fitted f;
  double ss; // the residual's sum of squares over the region's finite pixels, +inf on failure
};

// Fits start (frame geometry) in the region data (its field beside it), fixed at offsets dx, dy.
TwinFit fit_fixed(const Detector &d, const double *start, const double *data, const double *field,
                  int32_t side_r, int32_t side_c, double dx, double dy, int32_t finite,
                  FitScratch &s) {
  TwinFit t{};
  t.f.ok = false;
  t.ss = std::numeric_limits<double>::infinity();
  double q[kFitMaxParams];
  std::memcpy(q, start, sizeof q);
  q[0] -= dx;
  q[1] -= dy;
  FitRegions regions{data, side_r, side_c, 1, d.frame.pix, d.frame.lambda, d.frame.N, d.opt.model};
  regions.field = d.coherent() ? field : nullptr;
  FitResult res;
  fit_region(regions, 0, q, kFitMaxParams, &res, s.ws);
  std::memcpy(t.f.params, res.params, sizeof t.f.params);
  std::memcpy(t.f.errors, res.errors, sizeof t.f.errors);
  t.f.params[0] += dx;
  t.f.params[1] += dy;
  t.f.variance = res.variance;
  t.f.iterations = res.iterations;
  t.f.status = res.status;
  t.f.pixels = finite;
  t.f.ok = res.status >= 0 && all_finite(t.f.params, kFitMaxParams) &&
           all_finite(t.f.errors, kFitMaxParams) && res.variance > 0.0;
  if (!t.f.ok) {
    return t;
  }
  t.ss = res.variance * static_cast<double>(res.pixels - kOpaqueFree);
  // Its signal as fit_one measures it, for plausible().
  const ModelParams mp{res.params[0],  res.params[1], res.params[2], res.params[3], d.frame.pix,
                       d.frame.lambda, d.frame.N,     side_r,        side_c};
  double w;
  if (!s.ms.reserve(int64_t{side_r} * side_c) ||
      !particle_pattern(d.opt.model, res.params, mp, s.ms.image.data, s.ms, &w)) {
    t.f.ok = false;
    return t;
  }
  double gg = 0.0;
  for (int64_t i = 0; i < int64_t{side_r} * side_c; ++i) {
    gg += std::isfinite(data[i]) ? s.ms.image[i] * s.ms.image[i] : 0.0;
  }
  t.f.signal = std::fabs(w) * std::sqrt(gg / res.variance);
  return t;
}

// The residual of fit f over the region data (its field beside it) into out, 0 at missing pixels.
bool residual_of(const Detector &d, const Fitted &f, const double *data, const double *field,
                 int32_t side_r, int32_t side_c, double dx, double dy, double *out, FitScratch &s) {
  const int64_t n = int64_t{side_r} * side_c;
  const double *q = f.params;
  const ModelParams mp{q[0] - dx,      q[1] - dy, q[2],   q[3],  d.frame.pix,
                       d.frame.lambda, d.frame.N, side_r, side_c};
  const bool coherent = d.coherent();
  if (!s.ms.reserve(n) ||
      !compute_opaque_jacobian(mp, coherent ? field : nullptr, coherent ? field + n : nullptr,
                               s.ms.image.data, nullptr, s.ms.opaque)) {
    return false;
  }
  for (int64_t i = 0; i < n; ++i) {
    out[i] = std::isfinite(data[i]) ? data[i] - q[5] * s.ms.image[i] : 0.0;
  }
  return true;
}

// What a twin's test found: the one to drop (-1: both stay) with the fit of the one that stays
// alone; memory false when a block or table could not be had.
struct TwinVerdict {
  bool memory;
  int32_t drop;
  Fitted alone;
};

TwinVerdict test_twin(const Detector &d, int32_t k, int32_t m, FitScratch &s) {
  TwinVerdict v{};
  v.drop = -1;
  v.memory = false;
  const double *qk = d.found.data + 6 * int64_t{k}, *qm = d.found.data + 6 * int64_t{m};
  const int32_t side = std::max(d.side_at(qk[2]), d.side_at(qm[2]));
  const double cx = 0.5 * (qk[0] + qm[0]), cy = 0.5 * (qk[1] + qm[1]);
  int32_t sr, sc, finite;
  double dx, dy;
  // The region less every particle but k: m's model and its field as the frame holds them.
  if (!d.load_region(cx, cy, side, k, s, &sr, &sc, &dx, &dy, &finite)) {
    return v;
  }
  const int64_t n = int64_t{sr} * sc;
  Block<double> both, apart, field;
  if (!both.allocate(n) || !apart.allocate(n) || !field.allocate(4 * n)) {
    return v;
  }
  std::memcpy(both.data, s.region.data, sizeof(double) * static_cast<std::size_t>(n));
  std::memcpy(apart.data, s.region.data, sizeof(double) * static_cast<std::size_t>(n));
  const bool coherent = d.coherent() && s.field.data != nullptr;
  if (coherent) {
    std::memcpy(field.data, s.field.data, sizeof(double) * static_cast<std::size_t>(2 * n));
    std::memcpy(field.data + 2 * n, s.field.data, sizeof(double) * static_cast<std::size_t>(2 * n));
  }
  // Then m given back too: its image, and its field taken out of the others' (with the cross
  // terms it made with them).
  if (d.shown_ok[m]) {
    const double *q = d.shown.data + 6 * int64_t{m};
    if (!add_models(d.opt.model, q, 1, 1.0, dx, dy, d.frame.pix, d.frame.lambda, d.frame.N, sr, sc,
                    -1, apart.data, s.ms)) {
      return v;
    }
    if (coherent) {
      double *ure = s.field.data + 2 * n, *uim = ure + n;
      const ModelParams mp{q[0] - dx,      q[1] - dy, q[2], q[3], d.frame.pix,
                           d.frame.lambda, d.frame.N, sr,   sc};
      if (!compute_opaque_field(mp, ure, uim, s.ms.opaque)) {
        return v;
      }
      const double c = q[5], c2 = c * std::fabs(c), level = d.level;
      double *bre = field.data + 2 * n, *bim = bre + n;
      for (int64_t i = 0; i < n; ++i) {
        const double br = bre[i] * level, bi = bim[i] * level;
        const double nr = br - c * ure[i], ni = bi - c * uim[i];
        const double uu = ure[i] * ure[i] + uim[i] * uim[i];
        apart[i] += ((br * br + bi * bi) - (nr * nr + ni * ni) - c2 * uu) / level;
        bre[i] = nr / level;
        bim[i] = ni / level;
      }
    }
  }
  const TwinFit joint = fit_fixed(d, qk, both.data, field.data, sr, sc, dx, dy, finite, s);
  const TwinFit alone_k =
      fit_fixed(d, qk, apart.data, field.data + 2 * n, sr, sc, dx, dy, finite, s);
  const TwinFit alone_m =
      fit_fixed(d, qm, apart.data, field.data + 2 * n, sr, sc, dx, dy, finite, s);
  const auto usable = [&](const TwinFit &t) { return d.plausible(t.f) && d.physical(t.f.params); };
  const bool uk = usable(alone_k), um = usable(alone_m);
  if (!joint.f.ok || (!uk && !um)) {
    v.memory = true;
    return v; // nothing to weigh the pair against: both stay
  }
  const bool k_better = uk && (!um || alone_k.ss <= alone_m.ss);
  const TwinFit &alone = k_better ? alone_k : alone_m;
  // What the other adds to the better one alone, as one pattern g (the difference of their
  // residuals): its amplitude t in the residual that one leaves, and its uncertainty for the
  // noise that the pair's residual shows, correlated from pixel to pixel as a recorded frame's is.
  Block<double> rj, g, zero, present;
  if (!rj.allocate(n) || !g.allocate(n) || !zero.allocate(n) || !present.allocate(n) ||
      !residual_of(d, joint.f, both.data, field.data, sr, sc, dx, dy, rj.data, s) ||
      !residual_of(d, alone.f, apart.data, field.data + 2 * n, sr, sc, dx, dy, g.data, s)) {
    return v;
  }
  double gg = 0.0, ga = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    ga += (g[i] - rj[i]) * g[i];
    g[i] -= rj[i];
    gg += g[i] * g[i];
    zero[i] = 0.0;
    present[i] = std::isfinite(apart[i]) ? 1.0 : 0.0;
  }
  NoiseWork work;
  const NoiseRegion region{rj.data, zero.data, g.data, finite < n ? present.data : nullptr,
                           nullptr, 1,         sr,     sc};
  double err, own_err;
  const double t = ga / gg;
  if (!correlated_errors(region, work, &err, nullptr)) {
    v.memory = work.capacity > 0; // a degenerate pattern leaves both
    return v;
  }
  const double z2 = t > 0.0 ? (t / err) * (t / err) : 0.0;
  const double white = t * t * gg / joint.f.variance; // the same for white noise
  // The better one's own pattern c (I - 1), as significant against the same noise.
  {
    const double *q = alone.f.params;
    const ModelParams mp{q[0] - dx,      q[1] - dy, q[2], q[3], d.frame.pix,
                         d.frame.lambda, d.frame.N, sr,   sc};
    if (!compute_opaque_jacobian(mp, coherent ? field.data + 2 * n : nullptr,
                                 coherent ? field.data + 3 * n : nullptr, s.ms.image.data, nullptr,
                                 s.ms.opaque)) {
      return v;
    }
    for (int64_t i = 0; i < n; ++i) {
      g[i] = present[i] != 0.0 ? q[5] * (s.ms.image[i] - 1.0) : 0.0;
    }
    if (!correlated_errors(region, work, &own_err, nullptr)) {
      v.memory = work.capacity > 0;
      return v;
    }
  }
  const double own2 = 1.0 / (own_err * own_err);
  // The share of the residual along g that is structure (its noise beyond white noise's): the
  // better one's model leaves structure of its own pattern, which a second fit takes up.
  const double structured = std::max(0.0, 1.0 - z2 / white);
  v.memory = true;
  if (!(z2 > kTwinNoise && z2 > kTwinShare * structured * own2)) {
    v.drop = k_better ? m : k;
    v.alone = alone.f;
  }
  return v;
}

// The close pairs at depths apart among the particles alive (all where alive is null) tested, the
// one to drop of each marked in keep and the other given its fit alone.
bool mark_twins(Detector &d, Threads threads, const bool *alive, bool *keep, bool *any) {
  *any = false;
  if (d.opt.model != kModelOpaque) {
    return true;
  }
  // The close pairs at depths apart, in the order found.
  int32_t npairs = 0;
  Block<int32_t> pairs;
  const double near = kDuplicatePixels * d.p;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && (npairs == 0 || !pairs.allocate(2 * int64_t{npairs}))) {
      break;
    }
    int32_t at = 0;
    for (int32_t k = 0; k < d.count; ++k) {
      for (int32_t m = k + 1; m < d.count && (alive == nullptr || alive[k]); ++m) {
        const double *a = d.found.data + 6 * int64_t{k}, *b = d.found.data + 6 * int64_t{m};
        if ((alive == nullptr || alive[m]) && std::hypot(a[0] - b[0], a[1] - b[1]) <= near) {
          if (pass == 1) {
            pairs[2 * at] = k;
            pairs[2 * at + 1] = m;
          }
          ++at;
        }
      }
    }
    npairs = at;
  }
  if (npairs == 0) {
    return true;
  }
  if (!d.update_model(threads)) {
    return false;
  }
  Block<TwinVerdict> verdicts;
  if (!verdicts.allocate(npairs)) {
    return false;
  }
  const auto fit_init = [&](Slot &s) { return d.attach_fit(s); };
  if (!run_jobs<Slot>(
          npairs, threads, fit_init,
          [&](int64_t t, Slot &s) {
            verdicts[t] = test_twin(d, pairs[2 * t], pairs[2 * t + 1], s.fit());
            return true;
          },
          no_finish<Slot>)) {
    return false;
  }
  for (int32_t t = 0; t < npairs; ++t) {
    if (!verdicts[t].memory) {
      return false;
    }
  }
  // In the order found: a particle dropped as one pair's twin is no other pair's.
  for (int32_t t = 0; t < npairs; ++t) {
    const TwinVerdict &v = verdicts[t];
    const int32_t k = pairs[2 * t], m = pairs[2 * t + 1];
    if (v.drop < 0 || !keep[k] || !keep[m]) {
      continue;
    }
    const int32_t stays = v.drop == k ? m : k;
    keep[v.drop] = false;
    *any = true;
    double *q = d.found.data + 6 * int64_t{stays};
    DetectedParticle &rec = d.records[stays];
    std::memcpy(q, v.alone.params, sizeof v.alone.params);
    std::memcpy(rec.params, v.alone.params, sizeof v.alone.params);
    std::memcpy(rec.errors, v.alone.errors, sizeof v.alone.errors);
    rec.variance = v.alone.variance;
    rec.iterations = v.alone.iterations;
    rec.status = v.alone.status;
    rec.pixels = v.alone.pixels;
    rec.snr = std::max(rec.snr, d.records[v.drop].snr);
    d.mark_around(q);
  }
  return true;
}

} // namespace

bool drop_twins(Detector &d, Threads threads, bool *also) {
  Block<bool> keep;
  if (!keep.allocate(std::max(1, d.count))) {
    return false;
  }
  for (int32_t k = 0; k < d.count; ++k) {
    keep[k] = true;
  }
  bool any = false;
  if (!mark_twins(d, threads, also, keep.data, &any)) {
    return false;
  }
  return !any || drop_marked(d, keep.data, also);
}

bool mark_duplicates(const Detector &d, bool *keep) {
  bool any = false;
  for (int32_t k = 0; k < d.count; ++k) {
    for (int32_t m = k + 1; m < d.count && keep[k]; ++m) {
      if (keep[m] && d.same_particle(d.found.data + 6 * k, d.records[k].errors,
                                     d.found.data + 6 * m, d.records[m].errors)) {
        const bool weaker_k = d.records[k].snr < d.records[m].snr;
        keep[weaker_k ? k : m] = false;
        any = true;
      }
    }
  }
  return any;
}

bool drop_marked(Detector &d, const bool *keep, bool *also) {
  for (int32_t k = 0; k < d.count; ++k) {
    if (!keep[k]) {
      d.mark_around(d.found.data + 6 * int64_t{k}); // its neighbours lose its subtraction
      if (!d.drop_shown(k)) {
        return false;
      }
    }
  }
  int32_t kept = 0;
  for (int32_t k = 0; k < d.count; ++k) {
    if (keep[k]) {
      d.records[kept] = d.records[k];
      d.dirty[kept] = d.dirty[k];
      d.searched[kept] = d.searched[k];
      d.paired[kept] = d.paired[k];
      d.origin[kept] = d.origin[k];
      d.shown_ok[kept] = d.shown_ok[k];
      std::memcpy(d.shown.data + 6 * kept, d.shown.data + 6 * k, 6 * sizeof(double));
      std::memcpy(d.found.data + 6 * kept, d.found.data + 6 * k, 6 * sizeof(double));
      if (also != nullptr) {
        also[kept] = also[k];
      }
      ++kept;
    }
  }
  d.count = kept;
  return true;
}

} // namespace zerpina
