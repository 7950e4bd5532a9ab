// The detector's state through one detection (the frame, the search's plan and maps, the
// particles found and the model of the frame they make) and the threads' storage (not installed).
#ifndef ZERPINA_CORE_DETECTOR_H
#define ZERPINA_CORE_DETECTOR_H

#include "detect.h"
#include "fit_workspace.h"
#include "model.h"
#include "model_eval.h"
#include "opaque.h"
#include "parallel.h"

#include "depth_search.h"
#include "many_models.h"
#include "teams.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace zerpina {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fit closer than this (fine pixels) to another particle, of the same depth and radius (see
// same_particle), is the same particle: the weaker goes.
constexpr double kDuplicatePixels = 6.0;
// Two fits agree in depth or radius when they differ by at most this many of their combined
// uncertainties, or by this fraction of the value where that is more (a fit's uncertainty can
// understate its error, a duplicate's fit from a ring stands a little off).
constexpr double kAgreeSigmas = 4.0;
constexpr double kAgreeDepth = 0.1;
constexpr double kAgreeRadius = 0.25;
// A peak near a particle found waits for no later pass when its node's depth is this factor or
// more from the particle's (with the opaque model, see same_particle): another particle behind
// or before it.
constexpr double kApartDepthFactor = 1.3;
// Particles closer than this fraction of the fit region's side overlap strongly: the sweeps refit
// them as a group, each against the others' current models, to convergence (see refit_group).
constexpr double kJointFraction = 0.25;
constexpr int32_t kMaxGroup = 6;
constexpr int32_t kGroupRounds = 8;
// A particle has moved when a parameter changes by more than this fraction of its uncertainty:
// the sweeps converge on it and the frame's model redraws it.
constexpr double kSweepTolerance = 0.1;
// A far particle's fit region grows to hold its first zones, up to this many regions a side.
constexpr int32_t kWideRegion = 3;
// Peaks this near an edge (fine pixels) are tried from centres kEdgeStep pixels apart outward,
// then kEdgeStep / 2 either side of the best (a fit's reach across the fringes there is a few
// pixels).
constexpr int32_t kEdgeZone = 20;
constexpr int32_t kEdgeStep = 4;
// A fit of 4 free shape parameters finds some structure in any residual: a particle's fitted
// model must stand this many times the threshold above the fit's noise (a particle at twice the
// noise in amplitude reaches some 40 on a 64 x 64 region; residual structure some 10).
constexpr double kSignalFactor = 3.0;
// A particle's amplitude against its offset c, the frame's local level: an opaque particle's far
// field is c (1 - 4 g), |a| = 4 c, and a thin disc of any transmission t gives 4 |1 - t| c <= 8 c;
// twice that bounds what a particle can give, fits of its model included. A fit of leftover ring
// structure that slides to a radius far below the range (keeping the a r^2 its rings fix) has |a|
// of hundreds of c or more.
constexpr double kMaxAmplitudeRatio = 16.0;
// A particle's offset c lies within this factor of the frame's level (the median of its pixels):
// c is the background about it, which a beam divided out (or a raw beam's profile) leaves near it.
constexpr double kLevelFactor = 4.0;

inline double origin_of(int32_t n, double p) {
  return std::floor(-static_cast<double>(n) * 0.5) * p;
}

// The peak a particle was found at: its centre and its depth node.
struct PeakOrigin {
  double x, y;
  int32_t node;
};

// A fit's outcome for a candidate or a sweep.
struct Fitted {
  double params[kFitMaxParams];
  double errors[kFitMaxParams];
  double variance;
  int32_t iterations;
  int32_t status;
  int32_t pixels;
  double signal; // the fitted model's norm over the region, in units of the fit's noise
  bool ok;
};

// A thread's fit storage.
struct FitScratch {
  FitWorkspace *ws = nullptr;
  ModelScratch ms;
  Block<double> region;
  Block<double> field; // opaque: the others' field beside the region (re, im), then its own U
  bool ready = false;
  ~FitScratch() { free_fit_workspace(ws); }
  bool init(int64_t pixels, bool fields) {
    if (!ready) {
      ws = make_fit_workspace();
      ready = ws != nullptr && region.allocate(pixels) && (!fields || field.allocate(4 * pixels));
    }
    return ready;
  }
};

// A thread's storage, kept from one team to the next through a detection: filling a set of
// model tables or an FFT's plans costs more than many of the jobs that use them.
struct Worker {
  FftScratch fft;
  FitScratch fit;
};

// Made and freed by malloc and free: the modules link no C++ allocation functions that throw.
inline Worker *make_worker() {
  void *block = std::malloc(sizeof(Worker));
  return block != nullptr ? new (block) Worker : nullptr;
}
inline void free_worker(Worker *w) {
  if (w != nullptr) {
    w->~Worker();
    std::free(w);
  }
}

// What a job of a team works with: the worker of its thread's slot (or one of its own, for a
// thread beyond the slots).
struct Slot {
  Worker *w = nullptr;
  Worker *own = nullptr;
  Slot() = default;
  ~Slot() { free_worker(own); }
  Slot(const Slot &) = delete;
  Slot &operator=(const Slot &) = delete;
  FftScratch &fft() { return w->fft; }
  FitScratch &fit() { return w->fit; }
  ModelScratch &models() { return w->fit.ms; }
};

// The detection's workers, one per thread slot, made on first use by that slot's thread only.
struct Workers {
  Block<Worker *> slots;
  int32_t count = 0;
  const LookupTable *held_j1c = nullptr; // the detection's jinc table, for every worker's models
  ~Workers() {
    for (int32_t t = 0; t < count; ++t) {
      free_worker(slots[t]);
    }
  }
  bool allocate(int32_t n) {
    if (!slots.allocate(n)) {
      return false;
    }
    for (int32_t t = 0; t < n; ++t) {
      slots[t] = nullptr;
    }
    count = n;
    return true;
  }
  bool attach(Slot &s) {
#if ZERPINA_PARALLEL
    const int32_t t = omp_get_thread_num();
#else
    const int32_t t = 0;
#endif
    if (t >= 0 && t < count) {
      if (slots[t] == nullptr) {
        slots[t] = make_worker();
      }
      s.w = slots[t];
    } else {
      s.own = make_worker();
      s.w = s.own;
    }
    if (s.w != nullptr) {
      s.w->fit.ms.held_j1c = held_j1c;
    }
    return s.w != nullptr;
  }
};

// Everything one detection works with.
struct Detector {
  const DetectFrame &frame;
  const DetectOptions &opt;
  double p, x0, y0; // the frame's pitch and grid origin
  Plan plan{};
  Block<double> z;           // node depths
  Block<int32_t> radius;     // node template radii (search pixels)
  Block<double> spectra;     // node template spectra
  Block<double> model_frame; // the sum of the found particles' models, a_k g_k (fine pixels)
  // Opaque: the found particles' fields summed, sum c_k U_k (real, imaginary parts), and
  // sum c_k^2 |U_k|^2 (3 blocks of the frame's pixels): the light that two particles scatter
  // interferes, and I = c |1 - sum U_k|^2 holds terms 2 c Re(U_j conj(U_k)) that the sum of their
  // images leaves out (a near particle's shadow takes its neighbours' fringes out too).
  Block<double> field_frame;
  bool fields = false;
  Block<double> binned;      // the residual on the search's grid
  Block<unsigned char> full; // and whether each of its blocks had all its pixels
  Block<Complex> frame_spectrum;
  Block<double> best;
  Block<int32_t> best_node;
  Block<double> sample;
  // Particles found: 6 values each, and their records.
  Block<double> found;
  Block<DetectedParticle> records;
  int32_t count = 0, capacity = 0;
  Block<double> shown;           // per particle: the values its model in model_frame has
  Block<unsigned char> shown_ok; // and whether model_frame holds it
  Block<double> gone;            // models of dropped particles still in model_frame
  int32_t ngone = 0, gone_capacity = 0;
  Block<unsigned char> dirty;    // per particle found: its surroundings changed since its last fit
  Block<unsigned char> searched; // and whether a group's refit has searched its start again
  Block<unsigned char> paired;   // and whether it has been tried as two (see try_pairs)
  Block<PeakOrigin> origin;      // and the peak it was found at (node -1: none)
  Workers workers;
  // One jinc table for the whole detection, its scale set from the detection's own inputs (see
  // hold_jinc): filled once, where each model call would fit and fill a table of its own.
  LookupTable held_j1c = make_table(J1C_MASK, kJ1cRange);
  Block<double> held_entries;
  Block<double> draw_images; // the models of a group of windows, as draw_models draws them
  int64_t draw_capacity = 0;
  // The background that a particle's offset c stands on is base + c, against the frame's level:
  // base 0 and the median of its pixels where that is at least kLevelMidway and stands above the
  // frame's spread (a frame divided by its background, or raw); base 1 and level 1 + the median
  // on a frame within kLevelMidway of 0 that spreads by less than 1, the contrast I / I0 - 1 that
  // a background divided out leaves. Any other frame (a background subtracted in its own units)
  // has no level we know: has_level false.
  double base = 0.0, level = 0.0;
  bool has_level = false;
  double noise = 0.0; // a pixel's noise, as the last pass estimated it (or as given)

  Detector(const DetectFrame &f, const DetectOptions &o) : frame(f), opt(o) {}

  // Whether the cross terms are taken: opaque fields drawn, on a frame with a level of its own
  // (divided by its background, or raw), the background c about that level.
  bool coherent() const { return fields && has_level && base == 0.0 && level > 0.0; }
  // The cross terms of the particles drawn at frame pixel at: c |sum U_k|^2 - c sum |U_k|^2,
  // with c the frame's level.
  double cross_at(int64_t at) const {
    const int64_t n = static_cast<int64_t>(frame.rows) * frame.cols;
    const double re = field_frame[at], im = field_frame[n + at], sq = field_frame[2 * n + at];
    return ((re * re + im * im) - sq) / level;
  }
  int64_t region_pixels = 0; // the widest fit region's

  bool grow(int32_t need) {
    if (need <= capacity) {
      return true;
    }
    const int32_t cap = std::max(need, std::max(16, 2 * capacity));
    if (!found.resize(6 * int64_t(cap)) || !records.resize(cap) || !dirty.resize(cap) ||
        !searched.resize(cap) || !paired.resize(cap) || !origin.resize(cap) ||
        !shown.resize(6 * int64_t(cap)) || !shown_ok.resize(cap)) {
      return false;
    }
    std::memset(shown_ok.data + capacity, 0, static_cast<std::size_t>(cap - capacity));
    capacity = cap;
    return true;
  }

  // The region of a centre: its first row and column in the frame.
  void region_of(double x, double y, int32_t side_r, int32_t side_c, int32_t *j0,
                 int32_t *i0) const {
    const double jc = (x - x0) / p, ic = (y - y0) / p;
    *j0 = static_cast<int32_t>(clamp_round(jc - 0.5 * side_r, 0, frame.rows - side_r));
    *i0 = static_cast<int32_t>(clamp_round(ic - 0.5 * side_c, 0, frame.cols - side_c));
  }

  // Fills held_j1c over the arguments that the detection's models read: particles at the loosest
  // ranges a fit is kept at (z from half the nearest depth, r to twice the largest radius) over
  // the widest window drawn at that depth, which bounds the fit regions and templates too. A call
  // beyond it (a fit far out of the ranges) fits a table of its own. False when memory failed.
  bool hold_jinc(Threads threads);

  // model_frame for the particles found as they now stand, each model drawn anew only when its
  // particle was added, dropped or moved by more than the sweeps' tolerance since it was last
  // drawn (the old taken off, the new put on): each full-frame model is the costliest step of a
  // pass, and a move well inside the uncertainties changes the residual by far less than noise.
  bool update_model(Threads threads);

  // model_frame += a_k g_k for the n particles of list, each over its window (kModelReach of its
  // regions' sides either side of it, clipped to the frame): beyond that a particle's rings lie
  // well below the noise. A group of windows drawn at once, the largest first so that the team
  // ends together, then added in the list's order: the same bits for any team.
  bool draw_models(const double *list, int32_t n, Threads threads);

  // Particle k dropped: its drawn model is taken off at the next update.
  bool drop_shown(int32_t k) {
    if (!shown_ok[k]) {
      return true;
    }
    if (ngone == gone_capacity) {
      const int32_t cap = std::max(16, 2 * gone_capacity);
      if (!gone.resize(6 * int64_t(cap))) {
        return false;
      }
      gone_capacity = cap;
    }
    std::memcpy(gone.data + 6 * int64_t{ngone++}, shown.data + 6 * int64_t{k}, 6 * sizeof(double));
    shown_ok[k] = 0;
    return true;
  }

  // The side of a particle's fit region: its first kTemplateZones zones, at least the
  // option's region and at most kWideRegion of them a side. A far particle's fit then sees enough
  // of its rings to fix its radius, so that its model holds beyond the region too and its
  // neighbours' fits see it truly subtracted.
  int32_t side_at(double z) const {
    const double side = 2.0 * std::sqrt(kTemplateZones * frame.lambda * std::fabs(z)) / p;
    return static_cast<int32_t>(clamp_round(side, opt.region, kWideRegion * opt.region));
  }

  // The region of side (clipped to the frame) about (x, y) into s.region with the particles
  // found (but skip) subtracted; its size, its offsets from the frame's grid and its finite pixels.
  bool load_region(double x, double y, int32_t side, int32_t skip, FitScratch &s, int32_t *sr,
                   int32_t *sc, double *dx, double *dy, int32_t *finite) const;

  // An opaque fit's start q (region geometry) from the interference search refined with the
  // opaque model for a near particle, over the whole depth range: the search's bracket about
  // the candidate's node holds the far-field false minimum, not always the truth.
  void refine_opaque(double *q, int32_t side_r, int32_t side_c, FitScratch &s) const;

  // Fits a particle from start (frame geometry; z NaN to search z, r, a, c first over the depths
  // [zlo, zhi] in a region of the option's size) in its region, with the particles found (but
  // skip) subtracted.
  // With a group (n others of its, at indices others, their current values now, 6 each), the
  // region sees those values subtracted in place of the models the frame's model holds of them.
  Fitted fit_one(const double *start, double zlo, double zhi, int32_t skip, FitScratch &s,
                 const int32_t *others = nullptr, const double *now = nullptr, int32_t n = 0) const;

  // How well the start q (frame geometry, z searched over the whole range) explains a region
  // of the option's size about the peak: the variance left by the start search's best node, or
  // +inf. The same region for every q, so the numbers compare.
  double start_score(const double *peak, double *q, double zlo, double zhi, FitScratch &s) const;

  // The outward direction (-1, 0 or 1 along each axis) of a peak near an edge.
  void outward(const double *peak, double *out_x, double *out_y) const {
    const double lo_x = x0, hi_x = x0 + (frame.rows - 1) * p;
    const double lo_y = y0, hi_y = y0 + (frame.cols - 1) * p;
    const double zone = kEdgeZone * p;
    *out_x = peak[0] < lo_x + zone ? -1.0 : (peak[0] > hi_x - zone ? 1.0 : 0.0);
    *out_y = peak[1] < lo_y + zone ? -1.0 : (peak[1] > hi_y - zone ? 1.0 : 0.0);
    if (opt.margin == 0) {
      *out_x = *out_y = 0.0;
    }
  }

  // The start centres tried for a peak: the peak itself; for a peak near an edge (or beyond it)
  // also centres kEdgeStep pixels apart outward, up to the margin. Such a peak may belong to a
  // particle further out: only its outer rings show, their correlation peaks inward of its
  // centre, and a fit cannot cross a fringe to reach it. Returns the count (at most room).
  int32_t start_centres(const double *peak, double *centres, int32_t room) const;

  // Whether particle b's model reaches particle a's fit region: their centres closer than
  // three quarters of the sum of their regions' sides (each particle's first zones).
  bool within_reach(const double *a, const double *b) const {
    const double reach = 0.75 * (side_at(a[2]) + side_at(b[2])) * p;
    const double dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy <= reach * reach;
  }

  // Whether fits a and b (with uncertainties ea and eb) are one particle: near in x, y and, with
  // the opaque model, of the same depth and radius. Two particles one in front of the other have
  // centres near in x, y but depths apart, and their fringes spacings of their own: the lateral
  // distance alone does not make them one. The interference model's amplitude is free, so that
  // a second fit there at another depth takes up what the first's model leaves of a pattern
  // unlike it (a propagated disc's near field): with it, the lateral distance decides.
  bool same_particle(const double *a, const double *ea, const double *b, const double *eb) const {
    const double dx = a[0] - b[0], dy = a[1] - b[1];
    const double near = kDuplicatePixels * p;
    if (!(dx * dx + dy * dy <= near * near)) {
      return false;
    }
    if (opt.model != kModelOpaque) {
      return true;
    }
    const double tz = std::max(kAgreeDepth * 0.5 * (std::fabs(a[2]) + std::fabs(b[2])),
                               kAgreeSigmas * std::hypot(ea[2], eb[2]));
    const double tr = std::max(kAgreeRadius * 0.5 * (std::fabs(a[3]) + std::fabs(b[3])),
                               kAgreeSigmas * std::hypot(ea[3], eb[3]));
    return std::fabs(a[2] - b[2]) <= tz && std::fabs(a[3] - b[3]) <= tr;
  }

  // Whether particles a and b overlap strongly enough to be refitted as a group.
  bool overlapping(const double *a, const double *b) const {
    const double reach = kJointFraction * opt.region * p;
    const double dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy <= reach * reach;
  }

  // Every particle found that q's model reaches is to be refitted.
  void mark_around(const double *q) {
    for (int32_t m = 0; m < count; ++m) {
      if (within_reach(found.data + 6 * int64_t{m}, q)) {
        dirty[m] = 1;
      }
    }
  }

  // A fit worth keeping while the passes and sweeps run: significant (of either sign), near the
  // searched area and the ranges. What it explains is then subtracted, whether or not it is a
  // particle to report: left in the residual, the structure would be taken up by fits of its
  // fragments.
  bool plausible(const Fitted &f) const { return placed(f) && in_ranges(f); }
  // Significant and near the searched area.
  bool placed(const Fitted &f) const {
    if (!f.ok || !(f.signal >= kSignalFactor * opt.threshold)) {
      return false;
    }
    const double slack = (opt.margin + 2.0) * p;
    const double x = f.params[0], y = f.params[1];
    return x >= x0 - slack && x <= x0 + (frame.rows - 1) * p + slack && y >= y0 - slack &&
           y <= y0 + (frame.cols - 1) * p + slack;
  }
  // Near the ranges, the radius within 3 sigma: where a particle's rings are far wider than its
  // region, a r^2 is what the region fixes, and a fit may slide along it to a radius out of the
  // range with an uncertainty to match. Loose while the passes run (a first fit, its neighbours
  // not yet subtracted, may stand off); reported() holds the ranges themselves.
  bool in_ranges(const Fitted &f) const {
    const double z = f.params[2], r = f.params[3], sr = 3.0 * f.errors[3];
    return z >= 0.5 * opt.zmin && z <= 2.0 * opt.zmax && r + sr >= 0.5 * opt.rmin &&
           r - sr <= 2.0 * opt.rmax;
  }
  // An amplitude and an offset that a particle can have (see kMaxAmplitudeRatio and
  // kLevelFactor); on a frame with no level we know the offset says nothing, and only the ranges
  // judge.
  bool physical(const double *q) const {
    if (!has_level) {
      return true;
    }
    const double a = q[4], c = base + q[5];
    return c >= level / kLevelFactor && c <= level * kLevelFactor &&
           std::fabs(a) <= kMaxAmplitudeRatio * c;
  }
  // The particles kept so far that would be reported.
  int32_t reportable() const {
    int32_t n = 0;
    for (int32_t k = 0; k < count; ++k) {
      n += reported(records[k]) ? 1 : 0;
    }
    return n;
  }
  // What the detection reports: a fit that a particle can give (physical) whose z and r lie in
  // the ranges asked to within 3 of their uncertainties, its radius measured (an uncertainty
  // below the radius itself: a fit that cannot tell its radius from 0 has slid along a r^2, and
  // says no more of a particle than that product).
  bool reported(const DetectedParticle &rec) const {
    const double z = rec.params[2], r = rec.params[3];
    const double sz = 3.0 * rec.errors[2], sr = 3.0 * rec.errors[3];
    return physical(rec.params) && rec.errors[3] < r && z + sz >= opt.zmin && z - sz <= opt.zmax &&
           r + sr >= opt.rmin && r - sr <= opt.rmax;
  }

  // A fit job's storage: its slot's worker, ready for the widest region.
  bool attach_fit(Slot &s) {
    return workers.attach(s) && s.fit().init(region_pixels, opt.model == kModelOpaque);
  }
};

} // namespace zerpina

#endif
