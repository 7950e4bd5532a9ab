// The detection itself: the frame checked and planned, passes of search, candidates and fits
// kept, a sweep after each, sweeps to convergence at the end and the result (the frame's model
// that the particles found make is kept in frame_model.cpp).
#include "detect.h"
#include "depth_search.h"
#include "detector.h"
#include "pairs.h"
#include "refine.h"
#include "seams.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zerpina {

namespace {

// Peaks of one pass: only those above this fraction of the pass's strongest, so that the rings of
// a bright particle are not taken for particles before it is subtracted.
constexpr double kPassFraction = 0.2;
constexpr int32_t kMaxPasses = 12;
constexpr int32_t kMaxCandidatesPerPass = 256;
constexpr int32_t kMaxRejected = 2 * kMaxCandidatesPerPass * kMaxPasses;
// Peaks closer than this (search pixels) to a stronger one wait for a later pass.
constexpr int32_t kSuppressRadius = 8;
constexpr int32_t kMaxSweeps = 4; // the final refinement's; one sweep follows each pass
// A frame divided by its background stands near 1, its contrast (less 1) near 0: halfway tells
// them apart.
constexpr double kLevelMidway = 0.5;

double pitch_of(double pix, double N) { return 1.0 < N ? N * pix : pix; }

// delay_detect_thread_for_tests: the thread of kept teams that sleeps first, and how long.
int32_t g_delayed_thread = -1;
int64_t g_delay_ns = 0;

} // namespace

void delay_detect_thread_for_tests(int32_t k, int64_t ns) {
  g_delayed_thread = k;
  g_delay_ns = ns;
}

#if ZERPINA_PARALLEL
void delay_kept_thread_for_tests() {
  if (omp_get_thread_num() == g_delayed_thread) {
    const timespec pause{static_cast<time_t>(g_delay_ns / 1000000000),
                         static_cast<long>(g_delay_ns % 1000000000)};
    nanosleep(&pause, nullptr);
  }
}
#endif

const char *detect_status_message(int32_t status) {
  switch (status) {
  case kDetectOk:
    return "done";
  case kDetectBadFrame:
    return "failed: bad frame (null data, negative size, or pix, lambda, N not finite, pix or "
           "lambda <= 0, N < 0)";
  case kDetectBadRanges:
    return "failed: bad ranges (z and r ranges must be finite, > 0 and min <= max)";
  case kDetectBadOptions:
    return "failed: bad options (threshold must be > 0, noise >= 0, margin from 0 to the frame's "
           "shorter side and 2^20, region from 8 to 2^20, max_particles >= 0, model a ModelKind)";
  case kDetectOutOfMemory:
    return "failed: the frame's work storage could not be allocated";
  default:
    return "unknown detection status";
  }
}

void free_detection(Detection *detection) {
  if (detection != nullptr) {
    std::free(detection->particles);
    *detection = Detection();
  }
}

bool detect_particles(const DetectFrame &frame, const DetectOptions &opt, Detection *out) {
  if (out == nullptr) {
    return false;
  }
  free_detection(out);
  const auto fail = [out](int32_t status) {
    out->status = status;
    return false;
  };
  const double geometry[3] = {frame.pix, frame.lambda, frame.N};
  if (frame.rows < 0 || frame.cols < 0 || !all_finite(geometry, 3) || !(frame.pix > 0.0) ||
      !(frame.lambda > 0.0) || frame.N < 0.0 ||
      (frame.data == nullptr && static_cast<int64_t>(frame.rows) * frame.cols > 0)) {
    return fail(kDetectBadFrame);
  }
  const double ranges[4] = {opt.zmin, opt.zmax, opt.rmin, opt.rmax};
  if (!all_finite(ranges, 4) || !(opt.zmin > 0.0) || !(opt.rmin > 0.0) || opt.zmin > opt.zmax ||
      opt.rmin > opt.rmax) {
    return fail(kDetectBadRanges);
  }
  // Ranges before any size is formed from them (kWideRegion regions a side stay in 32 bits); a
  // margin wider than the frame's shorter side would make the search area and its transforms
  // grow without bound (terabytes), so it is refused here rather than failing to be allocated.
  const int64_t pixels = static_cast<int64_t>(frame.rows) * frame.cols;
  const int32_t shorter = std::min(frame.rows, frame.cols);
  if (!std::isfinite(opt.threshold) || !(opt.threshold > 0.0) || !std::isfinite(opt.noise) ||
      opt.noise < 0.0 || opt.margin < 0 || opt.margin > kMaxMargin ||
      (pixels > 0 && opt.margin > shorter) || opt.region < 8 || opt.region > kMaxRegion ||
      opt.max_particles < 0) {
    return fail(kDetectBadOptions);
  }
  out->noise = opt.noise;
  // The fits' model: a ModelKind.
  if (opt.model != kModelInterference && opt.model != kModelOpaque) {
    return fail(kDetectBadOptions);
  }
  if (pixels == 0) {
    return true;
  }
  // The caller's record of late threads, or one of this detection's own.
  DetectTeam own_team;
  KeptTeam keeper{opt.team != nullptr ? *opt.team : own_team};
  Threads threads(opt.threads < 1 ? 1 : opt.threads, opt.share);
  threads.kept = &keeper;

  Detector d(frame, opt);
  d.p = pitch_of(frame.pix, frame.N);
  d.x0 = origin_of(frame.rows, d.p);
  d.y0 = origin_of(frame.cols, d.p);
  Plan &plan = d.plan;
  // Binned 2 x 2 on frames of 256 pixels a side or more: a quarter of the transforms' work, and
  // the templates' rings stay resolved over the depths a frame that size is recorded at. 4 x 4 (a
  // sixteenth) on frames of 512 or more where the nearest depth's first two Fresnel zones still
  // have two search pixels a fringe (the period at the second zone's edge is sqrt(lambda z / 2)).
  plan.b = frame.rows >= 256 && frame.cols >= 256 ? 2 : 1;
  if (frame.rows >= 512 && frame.cols >= 512 &&
      4.0 * d.p <= 0.5 * std::sqrt(0.5 * frame.lambda * opt.zmin)) {
    plan.b = 4;
  }
  {
    // In 64 bits: a frame of 2^31 - 1 rows and its margins pass any 32-bit size.
    const int64_t rb = (int64_t{frame.rows} + plan.b - 1) / plan.b;
    const int64_t cb = (int64_t{frame.cols} + plan.b - 1) / plan.b;
    const int64_t mb = (int64_t{opt.margin} + plan.b - 1) / plan.b;
    if (rb + 2 * mb > (1 << 28) || cb + 2 * mb > (1 << 28)) {
      return fail(kDetectOutOfMemory);
    }
    plan.rb = static_cast<int32_t>(rb);
    plan.cb = static_cast<int32_t>(cb);
    plan.mb = static_cast<int32_t>(mb);
    plan.sr = plan.rb + 2 * plan.mb;
    plan.sc = plan.cb + 2 * plan.mb;
  }
  // Nodes even in log depth (see kNodeStepFactor), node 0 the farthest; each node's template
  // radius covers kTemplateZones zones where the clamps allow, and the step follows the most
  // zones any node's template covers.
  const double pb = plan.b * d.p;
  // The least radius stays 2 kMinTemplateRadius frame pixels beyond 2 x 2 binning: in search
  // pixels it would widen the nearest templates past their zones, and the grid with them.
  const int32_t min_radius = std::max(4, 2 * kMinTemplateRadius / std::max(2, plan.b));
  const auto radius_at = [&](double z) {
    const double rho = std::sqrt(kTemplateZones * frame.lambda * z) / pb;
    return static_cast<int32_t>(clamp_round(std::ceil(rho), min_radius, kMaxTemplateRadius));
  };
  const auto zones_at = [&](double z) {
    const double rho = radius_at(z) * pb;
    return rho * rho / (frame.lambda * z);
  };
  const double zones = std::max(zones_at(opt.zmin), zones_at(opt.zmax));
  const double span = std::log(opt.zmax / opt.zmin) * zones / kNodeStepFactor;
  plan.nodes = opt.zmin == opt.zmax
                   ? 1
                   : static_cast<int32_t>(std::min<double>(kMaxNodes, std::ceil(span) + 1.0));
  plan.nodes = std::max(plan.nodes, opt.zmin == opt.zmax ? 1 : 2);
  const int32_t widest = std::max(radius_at(opt.zmin), radius_at(opt.zmax));
  const int64_t mr = fft_size(int64_t{plan.rb} + plan.mb + widest + 1);
  const int64_t mc = fft_size(int64_t{plan.cb} + plan.mb + widest + 1);
  if (mr > (1 << 28) || mc > (1 << 28)) {
    return fail(kDetectOutOfMemory);
  }
  plan.mr = static_cast<int32_t>(mr);
  plan.mc = static_cast<int32_t>(mc);
  plan.hr = plan.mr / 2 + 1;

  // All frame-sized storage at once: a frame too large fails here with nothing else done.
  if (!d.z.allocate(plan.nodes) || !d.radius.allocate(plan.nodes) ||
      !d.spectra.allocate(plan.spectrum() * plan.nodes) || !d.model_frame.allocate(pixels) ||
      !d.binned.allocate(static_cast<int64_t>(plan.rb) * plan.cb) ||
      !d.full.allocate(static_cast<int64_t>(plan.rb) * plan.cb) ||
      !d.frame_spectrum.allocate(plan.spectrum()) || !d.best.allocate(plan.area()) ||
      !d.best_node.allocate(plan.area()) || !d.sample.allocate(int64_t{1} << 19) || !d.grow(16) ||
      !d.workers.allocate(team_size(threads, INT32_MAX)) ||
      (opt.model == kModelOpaque && !d.field_frame.allocate(3 * pixels))) {
    return fail(kDetectOutOfMemory);
  }
  if (opt.model == kModelOpaque) {
    std::memset(d.field_frame.data, 0, 3 * sizeof(double) * static_cast<std::size_t>(pixels));
    d.fields = true;
  }
  for (int32_t k = 0; k < plan.nodes; ++k) {
    const double f =
        plan.nodes == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(plan.nodes - 1);
    d.z[k] = k == 0
                 ? opt.zmax
                 : (k == plan.nodes - 1 ? opt.zmin : opt.zmax * std::pow(opt.zmin / opt.zmax, f));
    d.radius[k] = radius_at(d.z[k]);
  }
  out->nodes = plan.nodes;
  out->binning = plan.b;
  // Only now is the frame read: one too large for memory has failed above untouched.
  for (int64_t i = 0; i < pixels; ++i) {
    out->missing += std::isfinite(frame.data[i]) ? 0 : 1;
  }
  if (out->missing == pixels) {
    return true;
  }

  // The background: the median of the finite pixels.
  double *sample = d.sample.data;
  {
    const int64_t stride = std::max<int64_t>(1, pixels >> 18);
    int64_t m = 0;
    for (int64_t i = 0; i < pixels; i += stride) {
      if (std::isfinite(frame.data[i])) {
        sample[m++] = frame.data[i];
      }
    }
    if (m == 0) {
      for (int64_t i = 0; i < pixels && m == 0; ++i) {
        if (std::isfinite(frame.data[i])) {
          sample[m++] = frame.data[i];
        }
      }
    }
    d.sample[0] = median_of(sample, m);
  }
  const double background = d.sample[0];

  // Template spectra, one node per job.
  const double t_templates = steady_seconds();
  if (!d.hold_jinc(threads) || !make_templates(d, threads, pb)) {
    return fail(kDetectOutOfMemory);
  }
  out->seconds_fft += steady_seconds() - t_templates;

  const int32_t widest_side = kWideRegion * opt.region;
  const int64_t region_pixels = static_cast<int64_t>(std::min(widest_side, frame.rows)) *
                                std::min(widest_side, frame.cols); // the widest fit region
  d.region_pixels = region_pixels;
  const auto fit_init = [&](Slot &s) { return d.attach_fit(s); };
  // Peaks already tried and turned down, as search pixels: not tried again.
  Block<int32_t> rejected;
  int32_t nrejected = 0;
  if (!rejected.allocate(2 * int64_t{kMaxRejected})) {
    return fail(kDetectOutOfMemory);
  }
  const int32_t limit = opt.max_particles > 0 ? opt.max_particles : INT32_MAX;
  double noise = opt.noise;
  bool memory = true;

  // The final refinement (last true) also weighs each close pair at depths apart against the
  // better of its two alone (drop_twins), with no later pass to find the one dropped again: after
  // its first sweep (the next ones refit the neighbours of those dropped) and at its end.
  const auto refine = [&](int32_t max_sweeps, bool last) -> bool {
    // Sweeps: every particle refitted with all the others subtracted (their values of the sweep
    // before, so the order of the fits does not matter) until nothing moves by a tenth of its
    // uncertainty.
    Block<bool> alive, keep;
    Block<int32_t> todo;
    if (!alive.allocate(std::max(1, d.count)) || !keep.allocate(std::max(1, d.count)) ||
        !todo.allocate(std::max(1, d.count))) {
      return false;
    }
    for (int32_t k = 0; k < d.count; ++k) {
      alive[k] = true;
    }
    if (d.count > 0) {
      Block<Fitted> fits;
      Block<double> before;
      if (!fits.allocate(d.count) || !before.allocate(6 * int64_t{d.count})) {
        return false;
      }
      Block<int32_t> root, units, unit_start;
      if (!root.allocate(d.count) || !units.allocate(d.count) ||
          !unit_start.allocate(int64_t{d.count} + 1)) {
        return false;
      }
      for (int32_t sweep = 0; sweep < max_sweeps; ++sweep) {
        // Particles that overlap strongly are refitted as one group (refit_group), the others
        // alone; the groups are formed in the order found, none beyond kMaxGroup.
        for (int32_t k = 0; k < d.count; ++k) {
          root[k] = k;
        }
        for (int32_t k = 0; k < d.count; ++k) {
          for (int32_t m = k + 1; m < d.count; ++m) {
            const int32_t rk = root[k], rm = root[m];
            if (rk == rm ||
                !d.overlapping(d.found.data + 6 * int64_t{k}, d.found.data + 6 * int64_t{m})) {
              continue;
            }
            int32_t size = 0;
            for (int32_t i = 0; i < d.count; ++i) {
              size += root[i] == rk || root[i] == rm ? 1 : 0;
            }
            if (size <= kMaxGroup) { // the group's first member names it
              const int32_t lo = std::min(rk, rm), hi = std::max(rk, rm);
              for (int32_t i = 0; i < d.count; ++i) {
                root[i] = root[i] == hi ? lo : root[i];
              }
            }
          }
        }
        // Only particles whose surroundings changed since their last fit, with their groups:
        // the others' fits would see the same region.
        int32_t ntodo = 0;
        for (int32_t k = 0; k < d.count; ++k) {
          bool any = false;
          for (int32_t m = 0; m < d.count && !any; ++m) {
            any = root[m] == root[k] && d.dirty[m];
          }
          if (any) {
            todo[ntodo++] = k;
          }
        }
        if (ntodo == 0) {
          break;
        }
        // Units, each a group's members in the order found: the widest regions first, so that no
        // long fit starts last and keeps the team waiting.
        int32_t nunits = 0, placed = 0;
        for (int32_t t = 0; t < ntodo; ++t) {
          if (root[todo[t]] != todo[t]) {
            continue; // a member after its group's first
          }
          unit_start[nunits++] = placed;
          for (int32_t u = t; u < ntodo; ++u) {
            if (root[todo[u]] == todo[t]) {
              units[placed++] = todo[u];
            }
          }
        }
        unit_start[nunits] = placed;
        Block<int32_t> order;
        if (!order.allocate(std::max(1, nunits))) {
          return false;
        }
        for (int32_t u = 0; u < nunits; ++u) {
          order[u] = u;
        }
        const auto widest_of = [&](int32_t u) {
          int32_t w = 0;
          for (int32_t i = unit_start[u]; i < unit_start[u + 1]; ++i) {
            w = std::max(w, d.side_at(d.found[6 * int64_t{units[i]} + 2]));
          }
          return w;
        };
        // Groups first (their rounds of fits make them the longest units), then by width.
        const auto grouped = [&](int32_t u) { return unit_start[u + 1] - unit_start[u] > 1; };
        std::sort(order.data, order.data + nunits, [&](int32_t a, int32_t b) {
          if (grouped(a) != grouped(b)) {
            return grouped(a);
          }
          const int32_t sa = widest_of(a), sb = widest_of(b);
          return sa != sb ? sa > sb : a < b;
        });
        ++out->sweeps;
        if (!d.update_model(threads)) {
          return false;
        }
        // The start searches of each group's first member, if not yet searched, a job each span:
        // inside the group's job they would run one after another. They see the others at their
        // values before the sweep, as the group's first turn does (the later members' searches
        // see the turns before theirs, and stay in the group's job).
        Block<Fitted> spans;
        Block<int32_t> span_jobs; // unit list position * kGroupSpans + span
        if (!spans.allocate(int64_t{kGroupSpans} * std::max(1, placed)) ||
            !span_jobs.allocate(int64_t{kGroupSpans} * std::max(1, placed))) {
          return false;
        }
        int32_t nspan_jobs = 0;
        for (int32_t u = 0; u < nunits; ++u) {
          const int32_t at = unit_start[u];
          for (int32_t span = 0; span < kGroupSpans && grouped(u) && !d.searched[units[at]];
               ++span) {
            span_jobs[nspan_jobs++] = at * kGroupSpans + span;
          }
        }
        if (!run_jobs<Slot>(
                nspan_jobs, threads, fit_init,
                [&](int64_t t, Slot &s) {
                  const int32_t job = span_jobs[t];
                  const int32_t at = job / kGroupSpans, span = job % kGroupSpans;
                  int32_t u = 0;
                  while (unit_start[u + 1] <= at) {
                    ++u;
                  }
                  int32_t others[kMaxGroup];
                  double now[6 * kMaxGroup];
                  int32_t no = 0;
                  for (int32_t m = unit_start[u]; m < unit_start[u + 1]; ++m) {
                    if (m != at) {
                      others[no] = units[m];
                      std::memcpy(now + 6 * no, d.found.data + 6 * int64_t{units[m]},
                                  6 * sizeof(double));
                      ++no;
                    }
                  }
                  const int32_t k = units[at];
                  spans[job] = search_span(d, d.found.data + 6 * int64_t{k}, k, span, s.fit(),
                                           others, now, no);
                  return true;
                },
                no_finish<Slot>)) {
          return false;
        }
        if (!run_jobs<Slot>(
                nunits, threads, fit_init,
                [&](int64_t t, Slot &s) {
                  const int32_t u = order[t];
                  const int32_t first = unit_start[u], n = unit_start[u + 1] - first;
                  if (n == 1) {
                    const int32_t k = units[first];
                    fits[k] = d.fit_one(d.found.data + 6 * int64_t{k}, 0.0, 0.0, k, s.fit());
                    return true;
                  }
                  Fitted group[kMaxGroup];
                  if (!refit_group(d, units.data + first, n, s.fit(), group,
                                   spans.data + int64_t{kGroupSpans} * first)) {
                    return false;
                  }
                  for (int32_t i = 0; i < n; ++i) {
                    fits[units[first + i]] = group[i];
                    d.searched[units[first + i]] = 1; // this unit's own entries only
                  }
                  return true;
                },
                no_finish<Slot>)) {
          return false;
        }
        std::memcpy(before.data, d.found.data, sizeof(double) * 6 * d.count);
        for (int32_t t = 0; t < ntodo; ++t) {
          d.dirty[todo[t]] = 0;
        }
        for (int32_t t = 0; t < ntodo; ++t) {
          const int32_t k = todo[t];
          const Fitted &f = fits[k];
          double *q = d.found.data + 6 * int64_t{k};
          DetectedParticle &rec = d.records[k];
          // A refit that slid from a particle's values to a fit no particle gives (along a r^2
          // to a tiny radius, or to the other sign's minimum) is no better a particle: the values
          // before stand, as for a fit that failed.
          if (!f.ok || (d.physical(q) && !d.physical(f.params))) {
            continue;
          }
          alive[k] = d.plausible(f);
          bool moved = false;
          for (int m = 0; m < kFitMaxParams; ++m) {
            const double tol = kSweepTolerance * std::max(f.errors[m], rec.errors[m]);
            moved = moved || !(std::fabs(f.params[m] - q[m]) <= tol);
          }
          std::memcpy(q, f.params, sizeof f.params);
          std::memcpy(rec.params, f.params, sizeof f.params);
          std::memcpy(rec.errors, f.errors, sizeof f.errors);
          rec.variance = f.variance;
          rec.iterations = f.iterations;
          rec.status = f.status;
          rec.pixels = f.pixels;
          if (moved) { // its old and new neighbours see it change
            d.mark_around(before.data + 6 * int64_t{k});
            d.mark_around(q);
          }
        }
        // Two that this sweep brought together are one: the weaker goes before the next sweep,
        // where each would be fitted to the data less the other and their amplitudes would swing
        // back and forth, growing with every sweep when several meet.
        for (int32_t k = 0; k < d.count; ++k) {
          keep[k] = true;
        }
        if (mark_duplicates(d, keep.data) && !drop_marked(d, keep.data, alive.data)) {
          return false;
        }
        if (last && sweep == 0 && !drop_twins(d, threads, alive.data)) {
          return false;
        }
      }
    }
    // A particle that the others now explain is dropped, and of two that the sweeps brought
    // together the weaker.
    mark_duplicates(d, alive.data);
    if (!drop_marked(d, alive.data, nullptr)) {
      return false;
    }
    return !last || drop_twins(d, threads, nullptr);
  };

  bool changed = true;
  double noise_b = 0.0;
  // max_particles bounds the particles reported: fits kept but not reported do not count.
  for (int32_t pass = 0; pass < kMaxPasses && d.reportable() < limit && memory; ++pass) {
    out->passes = pass + 1;
    // A pass that kept no particle left the residual as it was: its map serves again, less the
    // peaks turned down.
    if (changed) {
      // The residual on the search's grid: the frame less its background and the particles
      // found, binned, missing pixels left out (weight 0).
      const double t0 = steady_seconds();
      if (!d.update_model(threads)) {
        memory = false;
        break;
      }
      const double share = 1.0 / (plan.b * plan.b);
      const bool coherent = d.coherent();
      const int64_t stride = std::max<int64_t>(1, (static_cast<int64_t>(plan.rb) * plan.cb) >> 18);
      unsigned char *full = d.full.data;
      // A column of blocks a job; the noise sample then taken in order, as one thread would.
      if (!run_jobs<NoScratch>(
              plan.cb, threads, no_init<NoScratch>,
              [&](int64_t ibl, NoScratch &) {
                const int32_t ib = static_cast<int32_t>(ibl);
                for (int32_t jb = 0; jb < plan.rb; ++jb) {
                  double sum = 0.0;
                  int32_t present = 0;
                  for (int32_t di = 0; di < plan.b; ++di) {
                    const int32_t i = ib * plan.b + di;
                    for (int32_t dj = 0; dj < plan.b; ++dj) {
                      const int32_t j = jb * plan.b + dj;
                      if (i < frame.cols && j < frame.rows) {
                        const int64_t at = static_cast<int64_t>(i) * frame.rows + j;
                        const double v = frame.data[at];
                        if (std::isfinite(v)) {
                          sum += (v - background) - d.model_frame[at] -
                                 (coherent ? d.cross_at(at) : 0.0);
                          ++present;
                        }
                      }
                    }
                  }
                  const int64_t at = static_cast<int64_t>(ib) * plan.rb + jb;
                  d.binned[at] = sum * share;
                  full[at] = present == plan.b * plan.b ? 1 : 0;
                }
                return true;
              },
              no_finish<NoScratch>)) {
        memory = false;
        break;
      }
      int64_t m = 0;
      for (int64_t at = 0; at < static_cast<int64_t>(plan.rb) * plan.cb; at += stride) {
        if (full[at]) {
          sample[m++] = d.binned[at];
        }
      }
      // The noise of a search pixel: given (a pixel's, over b^2 independent ones), or estimated
      // from the complete blocks of the residual.
      noise_b = opt.noise > 0.0 ? opt.noise / plan.b : robust_noise(sample, m, sample);
      noise = noise_b * plan.b;
      out->noise = noise;
      d.noise = noise;
      if (pass == 0) {
        // The frame's spread, estimated even where the pixels' noise is given (the fringes and a
        // level a little off 0 are the frame's, not the noise's).
        const double spread = opt.noise > 0.0 ? robust_noise(sample, m, sample) * plan.b : noise;
        const bool level_of_its_own = background >= kLevelMidway && background > spread;
        d.has_level = level_of_its_own || (std::fabs(background) < kLevelMidway && spread < 1.0);
        d.base = level_of_its_own ? 0.0 : 1.0;
        d.level = d.base + background;
      }
      if (!(noise_b > 0.0)) {
        break; // a frame of one value: nothing stands above it
      }
      const double t1 = steady_seconds();
      out->seconds_peaks += t1 - t0;

      memory = correlate(d, threads);
      out->seconds_fft += steady_seconds() - t1;
      if (!memory) {
        break;
      }
    }
    changed = false;
    const double t2 = steady_seconds();
    // Peaks: local maxima of the correlation's magnitude above the threshold, the strongest first.
    Block<Peak> peaks;
    int32_t npeaks = 0;
    if (!find_peaks(d, noise_b, peaks, &npeaks)) {
      memory = false;
      break;
    }
    const double near2 = (kDuplicatePixels * d.p) * (kDuplicatePixels * d.p);
    // A peak near a particle found: the particle may be two, one behind the other, its fit a
    // blend of both. Tried as two before this pass's candidates; when that changed the
    // particles, the residual is searched again.
    if (opt.model == kModelOpaque && d.count > 0) {
      Block<PairCue> cues;
      if (!cues.allocate(d.count)) {
        memory = false;
        break;
      }
      for (int32_t m = 0; m < d.count; ++m) {
        cues[m] = PairCue{m, 0.0, 0, 0.0, 0.0};
      }
      for (int32_t n = 0; n < npeaks; ++n) {
        double x, y;
        peak_centre(d, peaks[n], &x, &y);
        for (int32_t m = 0; m < d.count; ++m) {
          const double dx = x - d.found[6 * m], dy = y - d.found[6 * m + 1];
          if (dx * dx + dy * dy <= near2 && peaks[n].snr > cues[m].snr) {
            cues[m] = PairCue{m, peaks[n].snr, peaks[n].node, x, y};
          }
        }
      }
      int32_t ncues = 0;
      for (int32_t m = 0; m < d.count; ++m) {
        if (cues[m].snr > 0.0) {
          cues[ncues++] = cues[m];
        }
      }
      bool paired = false;
      if (!try_pairs(d, threads, cues.data, ncues, &paired)) {
        memory = false;
        break;
      }
      if (paired) {
        changed = true;
        continue;
      }
    }
    // Candidates: strong enough for this pass, apart from each other, from the particles found
    // and from peaks turned down before.
    Block<Peak> cand;
    Block<double> starts;
    if (!cand.allocate(kMaxCandidatesPerPass) || !starts.allocate(6 * kMaxCandidatesPerPass)) {
      memory = false;
      break;
    }
    int32_t ncand = 0;
    const double strongest = npeaks > 0 ? peaks[0].snr : 0.0;
    for (int32_t n = 0; n < npeaks && ncand < kMaxCandidatesPerPass; ++n) {
      const Peak &pk = peaks[n];
      if (pk.snr < kPassFraction * strongest) {
        break;
      }
      bool apart = true;
      // Within the template of a stronger peak its own rings answer: wait for its subtraction.
      for (int32_t m = 0; m < ncand && apart; ++m) {
        const int32_t dj = pk.j - cand[m].j, di = pk.i - cand[m].i;
        const int32_t reach = std::max(kSuppressRadius, d.radius[cand[m].node]);
        apart = dj * dj + di * di > reach * reach;
      }
      for (int32_t m = 0; m < nrejected && apart; ++m) {
        const int32_t dj = pk.j - rejected[2 * m], di = pk.i - rejected[2 * m + 1];
        apart = dj * dj + di * di > 4;
      }
      double x, y;
      peak_centre(d, pk, &x, &y);
      // Near a particle found, only a peak whose depth differs from its (with the opaque model,
      // see same_particle): another particle in front of or behind it, not the rest of its own
      // pattern.
      for (int32_t m = 0; m < d.count && apart; ++m) {
        const double dx = x - d.found[6 * m], dy = y - d.found[6 * m + 1];
        const double ratio = d.z[pk.node] / d.found[6 * m + 2];
        apart = dx * dx + dy * dy > near2 ||
                (opt.model == kModelOpaque &&
                 (!(ratio < kApartDepthFactor) || !(ratio > 1.0 / kApartDepthFactor)));
      }
      if (!apart) {
        continue;
      }
      double *q = starts.data + 6 * ncand;
      q[0] = x;
      q[1] = y;
      for (int k = 2; k < 6; ++k) {
        q[k] = kNaN;
      }
      cand[ncand++] = pk;
    }
    const double t3 = steady_seconds();
    out->seconds_peaks += t3 - t2;
    if (ncand == 0) {
      break; // nothing above the noise is left
    }

    Block<Fitted> fits;
    if (!fit_candidates(d, threads, cand, ncand, starts, fits)) {
      memory = false;
      break;
    }
    const int32_t before = d.count;
    int32_t nreportable = d.reportable();
    for (int32_t n = 0; n < ncand && nreportable < limit; ++n) {
      const Fitted &f = fits[n];
      // A fit from a ring of a particle not yet found may land on that particle: it is kept.
      bool keep = d.plausible(f);
      bool beside = false; // within kDuplicatePixels of a particle found, at another depth
      for (int32_t m = 0; m < d.count && keep; ++m) {
        const double *q = d.found.data + 6 * int64_t{m};
        keep = !d.same_particle(f.params, f.errors, q, d.records[m].errors);
        const double dx = f.params[0] - q[0], dy = f.params[1] - q[1];
        beside = beside || dx * dx + dy * dy <= near2;
      }
      if (keep && beside) {
        // A second particle in front of or behind one found must be one to report: a fit of
        // what the first's model leaves (a tiny radius, a depth beyond the range) would be
        // dropped by the sweep and found again on the next pass, pass after pass.
        DetectedParticle probe{};
        std::memcpy(probe.params, f.params, sizeof f.params);
        std::memcpy(probe.errors, f.errors, sizeof f.errors);
        keep = d.reported(probe);
      }
      if (!keep) {
        if (nrejected < kMaxRejected) {
          rejected[2 * nrejected] = cand[n].j;
          rejected[2 * nrejected + 1] = cand[n].i;
          ++nrejected;
        }
        continue;
      }
      if (!d.grow(d.count + 1)) {
        memory = false;
        break;
      }
      std::memcpy(d.found.data + 6 * d.count, f.params, sizeof f.params);
      DetectedParticle &rec = d.records[d.count];
      std::memcpy(rec.params, f.params, sizeof f.params);
      std::memcpy(rec.errors, f.errors, sizeof f.errors);
      rec.snr = cand[n].snr;
      rec.variance = f.variance;
      rec.iterations = f.iterations;
      rec.status = f.status;
      rec.pixels = f.pixels;
      d.dirty[d.count] = 1;
      d.searched[d.count] = 0;
      d.paired[d.count] = 0;
      d.origin[d.count] = PeakOrigin{starts[6 * n], starts[6 * n + 1], cand[n].node};
      d.shown_ok[d.count] = 0;
      for (int32_t m = 0; m < d.count && beside; ++m) {
        const double dx = f.params[0] - d.found[6 * m], dy = f.params[1] - d.found[6 * m + 1];
        if (dx * dx + dy * dy <= near2) {
          d.paired[m] = 0; // a pair of its own to try with the new one beside it
        }
      }
      nreportable += d.reported(rec) ? 1 : 0;
      ++d.count;
      d.mark_around(f.params);
    }
    // One sweep between passes; the last search is followed by sweeps to convergence.
    changed = d.count > before;
    if (memory && changed && !refine(1, false)) {
      memory = false;
    }
    out->seconds_fits += steady_seconds() - t3;
  }
  const double t_sweeps = steady_seconds();
  if (!memory || !refine(kMaxSweeps, true)) {
    return fail(kDetectOutOfMemory);
  }
  out->seconds_fits += steady_seconds() - t_sweeps;

  // Only particles that lie in the ranges and can be particles are reported (the others stay
  // subtracted from their neighbours' regions: what their fits explained is no particle of
  // these ranges either way); the strongest first (ties in the order found), at most the limit.
  Block<int32_t> order;
  if (!order.allocate(std::max(1, d.count))) {
    return fail(kDetectOutOfMemory);
  }
  int32_t nreported = 0;
  for (int32_t k = 0; k < d.count; ++k) {
    if (d.reported(d.records[k])) {
      order[nreported++] = k;
    }
  }
  const int32_t keep = std::min(nreported, limit);
  // std::sort with the index as a tie-break: stable without stable_sort's buffer.
  std::sort(order.data, order.data + nreported, [&](int32_t a, int32_t b) {
    return d.records[a].snr != d.records[b].snr ? d.records[a].snr > d.records[b].snr : a < b;
  });
  if (keep > 0) {
    out->particles = static_cast<DetectedParticle *>(std::malloc(sizeof(DetectedParticle) * keep));
    if (out->particles == nullptr) {
      return fail(kDetectOutOfMemory);
    }
    for (int32_t k = 0; k < keep; ++k) {
      out->particles[k] = d.records[order[k]];
    }
  }
  out->count = keep;
  return true;
}

} // namespace zerpina
