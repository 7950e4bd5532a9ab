// The model of the frame that the particles found make, kept as they move: the held jinc table,
// the redraw of what moved and the windows drawn and added in a fixed order.
#include "detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zerpina {

namespace {

constexpr int32_t kModelReach = 3; // a particle's model in the frame's: this many region sides
// The widest argument range of jinc that a detection's held table spans (see hold_jinc).
constexpr double kHeldJincRange = 512.0;
// Doubles of the block that draw_models computes a group of windows into (16 MB, or a window a
// thread where that is more): each detection's block is fresh memory, and every page of it
// touched costs a fault; the windows are added in the list's order whatever the groups.
constexpr int64_t kDrawBudget = int64_t{1} << 21;
// The opaque model's windows are drawn in strips of this many columns, a job each: a far
// particle's window spans the frame, and one job for it would keep the team waiting. (The
// interference model's sine table is fitted to each call's extent: strips would fill it anew.)
constexpr int32_t kStripColumns = 64;

} // namespace

bool Detector::hold_jinc(Threads threads) {
  const double kTwoPi = 6.283185307179586;
  const double zlo = 0.5 * opt.zmin, rhi = 2.0 * opt.rmax;
  const double kj = (rhi * kTwoPi) / (frame.lambda * zlo);
  const double half = static_cast<double>(kModelReach) * side_at(zlo) + 2.0;
  const double range = kj * ((std::sqrt(2.0) * half + 1.0) * p);
  // Linear interpolation errs by at most h^2 / 64 of jinc's unit scale (h the spacing): beyond
  // kHeldJincRange (h = 1 / 256, 2.4e-7) the calls' own tables, each fitted to its particle, stay.
  if (!(range > 0.0 && range <= kHeldJincRange)) {
    return true; // no table: every call fits its own
  }
  set_range(held_j1c, range);
  if (!held_entries.allocate(held_j1c.count)) {
    return false;
  }
  // Chunks of entries, each depending only on its index and the scale: the same for any team.
  constexpr int64_t kChunk = 4096;
  double *entries = held_entries.data;
  const double scale = held_j1c.scale;
  const int64_t count = held_j1c.count;
  if (!run_jobs<NoScratch>((count + kChunk - 1) / kChunk, threads, no_init<NoScratch>,
                           [&](int64_t c, NoScratch &) {
                             fill_jinc_entries(entries, scale, c * kChunk,
                                               std::min(count, (c + 1) * kChunk));
                             return true;
                           },
                           no_finish<NoScratch>)) {
    return false;
  }
  held_j1c.storage = entries;
  workers.held_j1c = &held_j1c;
  return true;
}

bool Detector::update_model(Threads threads) {
  Block<double> change;
  if (!change.allocate(6 * (2 * int64_t{count} + ngone))) {
    return false;
  }
  int32_t nchange = 0;
  const auto put = [&](const double *q, double sign) {
    double *c = change.data + 6 * int64_t{nchange++};
    std::memcpy(c, q, 6 * sizeof(double));
    c[4] *= sign; // the weight of either model (see particle_pattern)
    c[5] *= sign;
  };
  for (int32_t m = 0; m < ngone; ++m) {
    put(gone.data + 6 * int64_t{m}, -1.0);
  }
  int32_t redrawn = 0;
  for (int32_t k = 0; k < count; ++k) {
    const double *q = found.data + 6 * int64_t{k};
    const double *old = shown.data + 6 * int64_t{k};
    bool moved = !shown_ok[k];
    for (int m = 0; m < kFitMaxParams && !moved; ++m) {
      moved = !(std::fabs(q[m] - old[m]) <= kSweepTolerance * records[k].errors[m]);
    }
    if (!moved) {
      continue;
    }
    if (shown_ok[k]) {
      put(old, -1.0);
    }
    put(q, 1.0);
    ++redrawn;
  }
  bool ok;
  if (nchange >= count) { // as many evaluations as a fresh sum: the fresh sum, free of drift
    std::memset(model_frame.data, 0,
                sizeof(double) * static_cast<std::size_t>(frame.rows) *
                    static_cast<std::size_t>(frame.cols));
    if (coherent()) {
      std::memset(field_frame.data, 0,
                  3 * sizeof(double) * static_cast<std::size_t>(frame.rows) *
                      static_cast<std::size_t>(frame.cols));
    }
    ok = draw_models(found.data, count, threads);
    redrawn = count;
  } else {
    ok = draw_models(change.data, nchange, threads);
  }
  ngone = 0;
  if (!ok) {
    std::memset(shown_ok.data, 0, static_cast<std::size_t>(capacity));
    return false;
  }
  for (int32_t k = 0; k < count && redrawn > 0; ++k) {
    const double *q = found.data + 6 * int64_t{k};
    double *old = shown.data + 6 * int64_t{k};
    bool moved = !shown_ok[k] || redrawn == count;
    for (int m = 0; m < kFitMaxParams && !moved; ++m) {
      moved = !(std::fabs(q[m] - old[m]) <= kSweepTolerance * records[k].errors[m]);
    }
    if (moved) {
      std::memcpy(old, q, 6 * sizeof(double));
      shown_ok[k] = 1;
    }
  }
  return true;
}

bool Detector::draw_models(const double *list, int32_t n, Threads threads) {
  if (n == 0) {
    return true;
  }
  struct Window {
    int32_t j0, i0, h, w;
    int64_t at;    // its image's first element in the group's block
    double weight; // its pattern's (see particle_pattern)
  };
  const int32_t team = team_size(threads, n);
  Block<Window> win;
  if (!win.allocate(n)) {
    return false;
  }
  const int32_t strip = opt.model == kModelOpaque ? kStripColumns : INT32_MAX;
  // With fields each window holds its pattern, then its field's real and imaginary parts.
  const int64_t planes = coherent() ? 3 : 1;
  int64_t widest = 1, total = 0;
  for (int32_t k = 0; k < n; ++k) {
    const double *q = list + 6 * int64_t{k};
    const double half = static_cast<double>(kModelReach) * side_at(q[2]);
    const double jc = (q[0] - x0) / p, ic = (q[1] - y0) / p;
    const int64_t j0 = clamp_round(jc - half, 0, frame.rows);
    const int64_t j1 = clamp_round(jc + half + 1.0, 0, frame.rows);
    const int64_t i0 = clamp_round(ic - half, 0, frame.cols);
    const int64_t i1 = clamp_round(ic + half + 1.0, 0, frame.cols);
    win[k] = Window{static_cast<int32_t>(j0),
                    static_cast<int32_t>(i0),
                    static_cast<int32_t>(j1 - j0),
                    static_cast<int32_t>(i1 - i0),
                    0,
                    opt.model == kModelOpaque ? q[5] : q[4]}; // as particle_pattern weighs it
    widest = std::max(widest, planes * (j1 - j0) * (i1 - i0));
    total += planes * (j1 - j0) * (i1 - i0);
  }
  // A block for many windows (kept through the detection), else one per thread, else one.
  const int64_t many = std::min(std::max(kDrawBudget, team * widest), std::max(total, widest));
  for (const int64_t want : {many, std::min(many, team * widest), widest}) {
    if (want <= draw_capacity || draw_images.allocate(want)) {
      draw_capacity = std::max(draw_capacity, want);
      break;
    }
    draw_capacity = 0;
    if (want == widest) {
      return false;
    }
  }
  constexpr int32_t kColumns = 32;
  const int64_t chunks = (int64_t{frame.cols} + kColumns - 1) / kColumns;
  const int64_t rows = frame.rows;
  // Each window's strips (the window itself where it is not cut): window k's strip c its columns
  // c strip to (c + 1) strip, their images contiguous in the window's (column-major) planes.
  const auto strips_of = [&](int32_t k) {
    return win[k].w <= 0 ? 1 : (win[k].w - 1) / std::min(strip, win[k].w) + 1;
  };
  Block<int64_t> pieces; // window * frame.cols + strip
  bool done = true;
  for (int32_t g0 = 0, m = 0; g0 < n && done; g0 += m) {
    int64_t used = 0, npieces = 0;
    for (m = 0; g0 + m < n; ++m) {
      const int64_t size = planes * win[g0 + m].h * win[g0 + m].w;
      if (m > 0 && used + size > draw_capacity) {
        break;
      }
      win[g0 + m].at = used;
      used += size;
      npieces += strips_of(g0 + m);
    }
    if (!pieces.allocate(npieces)) {
      return false;
    }
    const int64_t stride = frame.cols; // more strips than any window has
    npieces = 0;
    for (int32_t k = g0; k < g0 + m; ++k) {
      for (int32_t c = 0; c < strips_of(k); ++c) {
        pieces[npieces++] = int64_t{k} * stride + c;
      }
    }
    const auto columns = [&](int64_t piece) {
      const Window &wd = win[piece / stride];
      const int64_t c0 = (piece % stride) * std::min(strip, std::max(wd.w, 1));
      return std::min<int64_t>(wd.w - c0, std::min(strip, std::max(wd.w, 1)));
    };
    std::sort(pieces.data, pieces.data + npieces, [&](int64_t a, int64_t b) {
      const int64_t sa = win[a / stride].h * columns(a), sb = win[b / stride].h * columns(b);
      return sa != sb ? sa > sb : a < b;
    });
    done = run_jobs<Slot>(
        npieces, threads, [&](Slot &s) { return workers.attach(s); },
        [&](int64_t t, Slot &s) {
          const int32_t k = static_cast<int32_t>(pieces[t] / stride);
          const Window &wd = win[k];
          if (wd.h <= 0 || wd.w <= 0) {
            return true;
          }
          const int32_t c0 = static_cast<int32_t>((pieces[t] % stride) * std::min(strip, wd.w));
          const int32_t wc = static_cast<int32_t>(columns(pieces[t]));
          const double *q = list + 6 * int64_t{k};
          const double dx = (x0 + wd.j0 * p) - origin_of(wd.h, p);
          const double dy = (y0 + (wd.i0 + c0) * p) - origin_of(wc, p);
          const ModelParams mp{q[0] - dx,    q[1] - dy, q[2], q[3], frame.pix,
                               frame.lambda, frame.N,   wd.h, wc};
          const int64_t size = int64_t{wd.h} * wd.w, part = int64_t{wd.h} * wc;
          double *image = draw_images.data + wd.at + int64_t{wd.h} * c0;
          if (planes == 3 && frame.N == 0.0) {
            // Point-sampled, the pattern I - 1 = |U|^2 - 2 Re U follows from the field.
            if (!compute_opaque_field(mp, image + size, image + 2 * size, s.models().opaque)) {
              return false;
            }
            for (int64_t m = 0; m < part; ++m) {
              const double ur = image[size + m], ui = image[2 * size + m];
              image[m] = (ur * ur + ui * ui) - 2.0 * ur;
            }
            return true;
          }
          double weight; // the window's, set above
          return particle_pattern(opt.model, q, mp, image, s.models(), &weight) &&
                 (planes == 1 ||
                  compute_opaque_field(mp, image + size, image + 2 * size, s.models().opaque));
        },
        no_finish<Slot>);
    done = done && run_jobs<NoScratch>(
                       chunks, threads, no_init<NoScratch>,
                       [&](int64_t c, NoScratch &) {
                         const int32_t c0 = static_cast<int32_t>(c * kColumns);
                         const int32_t c1 = std::min(frame.cols, c0 + kColumns);
                         for (int32_t k = g0; k < g0 + m; ++k) {
                           const Window &wd = win[k];
                           const double a = wd.weight;
                           const double *g = draw_images.data + wd.at;
                           const int32_t lo = std::max(c0, wd.i0);
                           const int32_t hi = std::min(c1, wd.i0 + wd.w);
                           for (int32_t i = lo; i < hi; ++i) {
                             double *o = model_frame.data + i * rows + wd.j0;
                             const double *gi = g + static_cast<int64_t>(i - wd.i0) * wd.h;
                             for (int32_t j = 0; j < wd.h; ++j) {
                               o[j] += a * gi[j];
                             }
                           }
                           if (planes == 1) {
                             continue;
                           }
                           // c_k U_k and c_k^2 |U_k|^2 (a = -c_k takes them off).
                           const int64_t size = int64_t{wd.h} * wd.w;
                           const int64_t pixels = rows * frame.cols;
                           const double a2 = a * std::fabs(a);
                           for (int32_t i = lo; i < hi; ++i) {
                             const int64_t at = i * rows + wd.j0;
                             double *fr = field_frame.data + at, *fi = fr + pixels;
                             double *fq = fi + pixels;
                             const double *ur = g + size + static_cast<int64_t>(i - wd.i0) * wd.h;
                             const double *ui = ur + size;
                             for (int32_t j = 0; j < wd.h; ++j) {
                               fr[j] += a * ur[j];
                               fi[j] += a * ui[j];
                               fq[j] += a2 * (ur[j] * ur[j] + ui[j] * ui[j]);
                             }
                           }
                         }
                         return true;
                       },
                       no_finish<NoScratch>);
  }
  return done;
}

} // namespace zerpina
