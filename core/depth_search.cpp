// The depth search: matched filters of the model over a grid of depths by FFT, their running
// maximum over the nodes, and the peaks of that map with their centres.
#include "depth_search.h"

#include "detector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zerpina {

// Smallest n >= v that is a multiple of 4 (kissfft's fast real transform) with no prime factor
// above 5.
int64_t fft_size(int64_t v) {
  for (int64_t n = std::max<int64_t>(v, 4);; ++n) {
    if (n % 4 != 0) {
      continue;
    }
    int64_t m = n;
    for (int64_t f : {2, 3, 5}) {
      while (m % f == 0) {
        m /= f;
      }
    }
    if (m == 1) {
      return n;
    }
  }
}

// The median of n > 0 values (reordered).
double median_of(double *v, int64_t n) {
  const int64_t h = n / 2;
  std::nth_element(v, v + h, v + n);
  const double upper = v[h];
  if (n % 2 == 1) {
    return upper;
  }
  const double lower = *std::max_element(v, v + h);
  return 0.5 * (lower + upper);
}

// Robust noise of the finite values of v (n of them): 1.4826 times the median absolute deviation,
// over at most 2^18 of them taken at a fixed stride. sample holds room for that many.
double robust_noise(const double *v, int64_t n, double *sample) {
  const int64_t stride = std::max<int64_t>(1, n >> 18);
  int64_t m = 0;
  for (int64_t i = 0; i < n; i += stride) {
    if (std::isfinite(v[i])) {
      sample[m++] = v[i];
    }
  }
  if (m == 0) {
    return 0.0;
  }
  const double med = median_of(sample, m);
  for (int64_t i = 0; i < m; ++i) {
    sample[i] = std::fabs(sample[i] - med);
  }
  return 1.4826 * median_of(sample, m);
}

// Row pass of a 2-D real transform for one column: the half spectrum of src (n values, the rest of
// the mr zero) into spectrum[k * mc + c].
void row_pass(const Plan &plan, const double *src, int32_t n, int32_t c, Complex *spectrum,
              FftScratch &s) {
  if (src == nullptr) {
    for (int32_t k = 0; k < plan.hr; ++k) {
      spectrum[static_cast<int64_t>(k) * plan.mc + c] = Complex(0.0, 0.0);
    }
    return;
  }
  std::memcpy(s.real.data, src, static_cast<std::size_t>(n) * sizeof(double));
  for (int32_t j = n; j < plan.mr; ++j) {
    s.real[j] = 0.0;
  }
  s.fft.fwd(s.line.data, s.real.data, plan.mr);
  for (int32_t k = 0; k < plan.hr; ++k) {
    spectrum[static_cast<int64_t>(k) * plan.mc + c] = s.line[k];
  }
}

// Column pass, forward or inverse, of frequency row k in place.
void column_pass(const Plan &plan, Complex *spectrum, int32_t k, bool inverse, FftScratch &s) {
  Complex *row = spectrum + static_cast<int64_t>(k) * plan.mc;
  if (inverse) {
    s.fft.inv(s.line.data, row, plan.mc);
  } else {
    s.fft.fwd(s.line.data, row, plan.mc);
  }
  std::memcpy(static_cast<void *>(row), s.line.data,
              static_cast<std::size_t>(plan.mc) * sizeof(Complex));
}

// The matched filter's templates: node k's model at pitch b p, cut to a disc of R search pixels,
// its mean removed, unit norm, mirrored into the transform's wrap-around layout; stored as its
// (real) spectrum divided by mr mc, so the inverse needs no scaling.
bool template_spectrum(const Plan &plan, double z, double r, double pb, double lambda, int32_t R,
                       double *out, FftScratch &s, ModelScratch &ms) {
  const int32_t n = 2 * R + 1;
  if (!ms.reserve(static_cast<int64_t>(n) * n)) {
    return false;
  }
  // With n odd the grid's zero lies at index R + 1: a particle one pitch below it sits at R.
  const ModelParams mp{-pb, -pb, z, r, pb, lambda, 0.0, n, n};
  if (!compute_model(mp, ms.image.data, ms.tables, ms.held_j1c)) {
    return false;
  }
  Block<double> t;
  if (!t.allocate(static_cast<int64_t>(n) * n)) {
    return false;
  }
  double sum = 0.0;
  int64_t inside = 0;
  for (int32_t di = -R; di <= R; ++di) {
    for (int32_t dj = -R; dj <= R; ++dj) {
      const int64_t at = static_cast<int64_t>(di + R) * n + (dj + R);
      if (dj * dj + di * di > R * R) {
        t[at] = 0.0;
        continue;
      }
      // One quadrant mirrored, so the template is exactly even and its spectrum real.
      const double v = ms.image[static_cast<int64_t>(R + std::abs(di)) * n + (R + std::abs(dj))];
      t[at] = v;
      sum += v;
      ++inside;
    }
  }
  const double mean = sum / static_cast<double>(inside);
  double norm = 0.0;
  for (int32_t di = -R; di <= R; ++di) {
    for (int32_t dj = -R; dj <= R; ++dj) {
      const int64_t at = static_cast<int64_t>(di + R) * n + (dj + R);
      if (dj * dj + di * di <= R * R) {
        t[at] -= mean;
        norm += t[at] * t[at];
      }
    }
  }
  const double scale = norm > 0.0 ? 1.0 / std::sqrt(norm) : 0.0;
  Complex *spectrum = s.work.data;
  Block<double> column;
  if (!column.allocate(plan.mr)) {
    return false;
  }
  for (int32_t c = 0; c < plan.mc; ++c) {
    // Column c holds offset di = c (c <= R) or c - mc (c >= mc - R).
    const int32_t di = c <= R ? c : c - plan.mc;
    if (di < -R || di > R) {
      row_pass(plan, nullptr, 0, c, spectrum, s);
      continue;
    }
    for (int32_t j = 0; j < plan.mr; ++j) {
      const int32_t dj = j <= R ? j : j - plan.mr;
      column[j] =
          (dj < -R || dj > R) ? 0.0 : t[static_cast<int64_t>(di + R) * n + (dj + R)] * scale;
    }
    row_pass(plan, column.data, plan.mr, c, spectrum, s);
  }
  for (int32_t k = 0; k < plan.hr; ++k) {
    column_pass(plan, spectrum, k, false, s);
  }
  const double inv = 1.0 / (static_cast<double>(plan.mr) * static_cast<double>(plan.mc));
  for (int64_t i = 0; i < plan.spectrum(); ++i) {
    out[i] = spectrum[i].real() * inv;
  }
  return true;
}

bool make_templates(Detector &d, Threads threads, double pb) {
  const Plan &plan = d.plan;
  const DetectOptions &opt = d.opt;
  const DetectFrame &frame = d.frame;
  return run_jobs<Slot>(
      plan.nodes, threads,
      [&](Slot &s) { return d.workers.attach(s) && s.fft().init(plan, false); },
      [&](int64_t k, Slot &s) {
        return template_spectrum(plan, d.z[k], opt.rmin, pb, frame.lambda, d.radius[k],
                                 d.spectra.data + k * plan.spectrum(), s.fft(), s.models());
      },
      no_finish<Slot>);
}

bool correlate(Detector &d, Threads threads) {
  const Plan &plan = d.plan;
  bool memory = true;
  Complex *fs = d.frame_spectrum.data;
  const auto fft_init = [&](Slot &s) { return d.workers.attach(s) && s.fft().init(plan, false); };
  memory = run_jobs<Slot>(
      plan.mc, threads, fft_init,
      [&](int64_t c, Slot &s) {
        row_pass(plan, c < plan.cb ? d.binned.data + c * plan.rb : nullptr, plan.rb,
                 static_cast<int32_t>(c), fs, s.fft());
        return true;
      },
      no_finish<Slot>);
  memory = memory && run_jobs<Slot>(
                         plan.hr, threads, fft_init,
                         [&](int64_t k, Slot &s) {
                           column_pass(plan, fs, static_cast<int32_t>(k), false, s.fft());
                           return true;
                         },
                         no_finish<Slot>);
  Block<double *> maps_best;
  Block<int32_t *> maps_node;
  Block<bool> maps_owned; // handed over by a thread beyond the slots, freed after the merge
  int32_t nmaps = 0;
  const int32_t team = team_size(threads, plan.nodes);
  if (!maps_best.allocate(team) || !maps_node.allocate(team) || !maps_owned.allocate(team)) {
    return false;
  }
  memory =
      memory && run_jobs<Slot>(
                    plan.nodes, threads,
                    [&](Slot &sl) { return d.workers.attach(sl) && sl.fft().init(plan, true); },
                    [&](int64_t k, Slot &sl) {
                      FftScratch &s = sl.fft();
                      const double *t = d.spectra.data + k * plan.spectrum();
                      Complex *w = s.work.data;
                      for (int64_t i = 0; i < plan.spectrum(); ++i) {
                        w[i] = fs[i] * t[i];
                      }
                      for (int32_t f = 0; f < plan.hr; ++f) {
                        column_pass(plan, w, f, true, s);
                      }
                      // Columns gathered kGather at a time: each frequency row read once
                      // per block, not once per column.
                      const int64_t hr = plan.hr;
                      for (int32_t s0 = 0; s0 < plan.sc; s0 += kGather) {
                        const int32_t nb = std::min(kGather, plan.sc - s0);
                        int32_t ci[kGather];
                        for (int32_t b = 0; b < nb; ++b) {
                          ci[b] = ((s0 + b - plan.mb) % plan.mc + plan.mc) % plan.mc;
                        }
                        for (int32_t f = 0; f < plan.hr; ++f) {
                          const Complex *wf = w + static_cast<int64_t>(f) * plan.mc;
                          for (int32_t b = 0; b < nb; ++b) {
                            s.lines[b * hr + f] = wf[ci[b]];
                          }
                        }
                        for (int32_t b = 0; b < nb; ++b) {
                          const int32_t si = s0 + b;
                          s.fft.inv(s.real.data, s.lines.data + b * hr, plan.mr);
                          double *best = s.best.data + static_cast<int64_t>(si) * plan.sr;
                          int32_t *node = s.node.data + static_cast<int64_t>(si) * plan.sr;
                          // Search rows sj map to transform rows sj - mb, wrapped: two runs.
                          // The correlation's magnitude: a dark particle (a < 0) answers
                          // as strongly as a bright one, with the opposite sign.
                          const double *re = s.real.data;
                          for (int32_t sj = 0; sj < plan.sr; ++sj) {
                            int32_t rj = sj - plan.mb;
                            rj = rj < 0 ? rj + plan.mr : (rj >= plan.mr ? rj - plan.mr : rj);
                            const double v = std::fabs(re[rj]);
                            if (v > best[sj]) {
                              best[sj] = v;
                              node[sj] = static_cast<int32_t>(k);
                            }
                          }
                        }
                      }
                      return true;
                    },
                    [&](Slot &sl) {
                      // The thread's maps, merged below by the whole team.
                      FftScratch &s = sl.fft();
                      maps_best[nmaps] = s.best.data;
                      maps_node[nmaps] = s.node.data;
                      maps_owned[nmaps++] = sl.own != nullptr;
                      if (sl.own != nullptr) {
                        s.best.data = nullptr;
                        s.node.data = nullptr;
                      }
                    });
  // The maximum over nodes, ties to the lower node: the same for any order of the maps.
  constexpr int64_t kMergeChunk = int64_t{1} << 14;
  memory = memory && run_jobs<NoScratch>(
                         (plan.area() + kMergeChunk - 1) / kMergeChunk, threads, no_init<NoScratch>,
                         [&](int64_t c, NoScratch &) {
                           const int64_t end = std::min(plan.area(), (c + 1) * kMergeChunk);
                           for (int64_t i = c * kMergeChunk; i < end; ++i) {
                             double b = -std::numeric_limits<double>::infinity();
                             int32_t nd = -1;
                             for (int32_t t = 0; t < nmaps; ++t) {
                               const double v = maps_best[t][i];
                               const int32_t k = maps_node[t][i];
                               if (k >= 0 && (v > b || (v == b && k < nd) || nd < 0)) {
                                 b = v;
                                 nd = k;
                               }
                             }
                             d.best[i] = b;
                             d.best_node[i] = nd;
                           }
                           return true;
                         },
                         no_finish<NoScratch>);
  for (int32_t t = 0; t < nmaps; ++t) {
    if (maps_owned[t]) {
      std::free(maps_best[t]);
      std::free(maps_node[t]);
    }
  }
  return memory;
}

bool find_peaks(const Detector &d, double noise_b, Block<Peak> &peaks, int32_t *count) {
  const Plan &plan = d.plan;
  const DetectOptions &opt = d.opt;
  bool memory = true;
  int32_t npeaks = 0, room = 1024;
  if (!peaks.allocate(room)) {
    return false;
  }
  const double floor_v = opt.threshold * noise_b;
  for (int32_t si = 0; si < plan.sc; ++si) {
    for (int32_t sj = 0; sj < plan.sr; ++sj) {
      const double v = d.best[static_cast<int64_t>(si) * plan.sr + sj];
      if (!(v >= floor_v)) {
        continue;
      }
      bool top = true;
      for (int32_t di = -1; di <= 1 && top; ++di) {
        for (int32_t dj = -1; dj <= 1 && top; ++dj) {
          const int32_t i = si + di, j = sj + dj;
          if ((di == 0 && dj == 0) || i < 0 || j < 0 || i >= plan.sc || j >= plan.sr) {
            continue;
          }
          const double u = d.best[static_cast<int64_t>(i) * plan.sr + j];
          // Of two equal neighbours the one first in memory is the maximum.
          top = (di < 0 || (di == 0 && dj < 0)) ? v > u : v >= u;
        }
      }
      if (!top) {
        continue;
      }
      if (npeaks == room) {
        Block<Peak> more;
        if (!more.allocate(2 * int64_t{room})) {
          memory = false;
          break;
        }
        std::memcpy(static_cast<void *>(more.data), peaks.data, sizeof(Peak) * room);
        std::swap(more.data, peaks.data);
        room *= 2;
      }
      peaks[npeaks++] =
          Peak{v / noise_b, sj, si, d.best_node[static_cast<int64_t>(si) * plan.sr + sj]};
    }
  }
  if (!memory) {
    return false;
  }
  std::sort(peaks.data, peaks.data + npeaks, [&](const Peak &a, const Peak &b) {
    if (a.snr != b.snr) {
      return a.snr > b.snr;
    }
    return a.i != b.i ? a.i < b.i : a.j < b.j;
  });
  *count = npeaks;
  return true;
}

void peak_centre(const Detector &d, const Peak &pk, double *x, double *y) {
  const Plan &plan = d.plan;
  const auto sub = [&](int32_t j, int32_t i, int32_t dj, int32_t di) {
    const int32_t j1 = j - dj, j2 = j + dj, i1 = i - di, i2 = i + di;
    if (j1 < 0 || i1 < 0 || j2 >= plan.sr || i2 >= plan.sc) {
      return 0.0;
    }
    const double a = d.best[static_cast<int64_t>(i1) * plan.sr + j1];
    const double b = d.best[static_cast<int64_t>(i) * plan.sr + j];
    const double c = d.best[static_cast<int64_t>(i2) * plan.sr + j2];
    const double den = a - 2.0 * b + c;
    if (!(den < 0.0)) {
      return 0.0;
    }
    return std::max(-0.5, std::min(0.5, 0.5 * (a - c) / den));
  };
  const double fj = (pk.j - plan.mb) + sub(pk.j, pk.i, 1, 0);
  const double fi = (pk.i - plan.mb) + sub(pk.j, pk.i, 0, 1);
  *x = d.x0 + (plan.b * fj + 0.5 * (plan.b - 1)) * d.p;
  *y = d.y0 + (plan.b * fi + 0.5 * (plan.b - 1)) * d.p;
}

} // namespace zerpina
