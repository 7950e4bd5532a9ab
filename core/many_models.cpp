// model_many: the image of many particles on one frame, offset + sum_k a_k g_k for the
// interference model or offset + sum_k c_k (I_k - 1) for the opaque one, the same bits for any
// thread count; and each particle's part as the detector subtracts it.
#include "many_models.h"

#include "detect.h"
#include "kept_team.h"
#include "model_eval.h"
#include "offset_image.h"
#include "opaque.h"
#include "parallel.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace zerpina {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool add_many(const double *particles, int32_t count, double pix, double lambda, double N,
              int32_t rows, int32_t cols, double *out, Threads nthreads);

// model_many: each particle's whole image computed by one thread (with its tables filled: a
// large image reads them more often than it would compute them), the images of a group of
// particles then added in the particles' order, so that every pixel's sum is the same for any
// thread count.
bool sum_models(const double *particles, int32_t count, double offset, double pix, double lambda,
                double N, int32_t rows, int32_t cols, double *out, Threads nthreads) {
  const int64_t pixels = offset_image(particles, count, offset, rows, cols, out);
  if (pixels <= 0) {
    return pixels == 0;
  }
  return add_many(particles, count, pix, lambda, N, rows, cols, out, nthreads);
}

// out += a_k g_k for each particle in turn (as sum_models adds them; out NaN on failure).
bool add_many(const double *particles, int32_t count, double pix, double lambda, double N,
              int32_t rows, int32_t cols, double *out, Threads nthreads) {
  const int64_t pixels = static_cast<int64_t>(rows) * cols;
  if (count == 0 || pixels == 0) {
    return true;
  }
  int32_t group = team_size(nthreads, count);
  Block<double> images;
  while (!images.allocate(group * pixels)) {
    if (group == 1) {
      for (int64_t i = 0; i < pixels; ++i) {
        out[i] = kNaN;
      }
      return false;
    }
    group = 1; // one image at a time rather than none
  }
  constexpr int64_t kChunk = int64_t{1} << 14;
  const int64_t chunks = (pixels + kChunk - 1) / kChunk;
  bool done = true;
  for (int32_t g0 = 0; g0 < count && done; g0 += group) {
    const int32_t n = std::min(group, count - g0);
    done = run_jobs<ModelScratch>(
        n, nthreads, no_init<ModelScratch>,
        [&](int64_t i, ModelScratch &ms) {
          const double *q = particles + 6 * static_cast<int64_t>(g0 + i);
          const ModelParams mp{q[0], q[1], q[2], q[3], pix, lambda, N, rows, cols};
          return compute_model(mp, images.data + i * pixels, ms.tables);
        },
        no_finish<ModelScratch>);
    done = done && run_jobs<NoScratch>(
                       chunks, nthreads, no_init<NoScratch>,
                       [&](int64_t c, NoScratch &) {
                         const int64_t end = std::min(pixels, (c + 1) * kChunk);
                         for (int32_t i = 0; i < n; ++i) {
                           const double a = particles[6 * static_cast<int64_t>(g0 + i) + 4];
                           const double *g = images.data + i * pixels;
                           for (int64_t px = c * kChunk; px < end; ++px) {
                             out[px] += a * g[px];
                           }
                         }
                         return true;
                       },
                       no_finish<NoScratch>);
  }
  if (!done) {
    for (int64_t i = 0; i < pixels; ++i) {
      out[i] = kNaN;
    }
  }
  return done;
}

// The images of particles [first, first + n) into images (n blocks of pixels), each by one
// thread with tables of its own, on a team of up to team threads (kept: without those that fell
// behind); false when a table could not be allocated.
bool opaque_images(const double *particles, int32_t first, int32_t n, double pix, double lambda,
                   double N, int32_t rows, int32_t cols, double *images, int32_t team,
                   KeptTeam *kept) {
  const int64_t pixels = static_cast<int64_t>(rows) * cols;
  bool ok = true;
#if ZERPINA_PARALLEL
  kept = team > 1 ? kept : nullptr;
  team = kept != nullptr ? kept->size(team) : team;
  TeamClock clock(kept != nullptr);
#pragma omp parallel num_threads(team) reduction(&& : ok)
#else
  (void)team;
  (void)kept;
#endif
  {
#if ZERPINA_PARALLEL
    const double cpu = kept != nullptr ? clock.start(omp_get_thread_num()) : 0.0;
    if (kept != nullptr) {
      delay_kept_thread_for_tests();
    }
#endif
    OpaqueTables tables;
#if ZERPINA_PARALLEL
#pragma omp for schedule(dynamic, 1) nowait
#endif
    for (int32_t i = 0; i < n; ++i) {
      const double *q = particles + 6 * static_cast<int64_t>(first + i);
      const ModelParams mp{q[0], q[1], q[2], q[3], pix, lambda, N, rows, cols};
      ok = compute_opaque_model(mp, images + i * pixels, tables) && ok;
    }
#if ZERPINA_PARALLEL
    if (kept != nullptr) {
      clock.stop(omp_get_thread_num(), omp_get_num_threads(), cpu);
    }
#endif
  }
#if ZERPINA_PARALLEL
  if (kept != nullptr) {
    clock.note(*kept);
  }
#endif
  return ok;
}

// out += c_k (I_k - 1) over the group's images, in the particles' order at every pixel; the
// pixels in chunks over the team.
void add_group(const double *particles, int32_t first, int32_t n, const double *images,
               int64_t pixels, double *out, int32_t team) {
  constexpr int64_t kChunk = int64_t{1} << 14;
  const int64_t chunks = (pixels + kChunk - 1) / kChunk;
#if ZERPINA_PARALLEL
#pragma omp parallel for num_threads(team) schedule(static)
#else
  (void)team;
#endif
  for (int64_t c = 0; c < chunks; ++c) {
    const int64_t end = (c + 1) * kChunk < pixels ? (c + 1) * kChunk : pixels;
    for (int32_t i = 0; i < n; ++i) {
      const double scale = particles[6 * static_cast<int64_t>(first + i) + 5];
      const double *image = images + i * pixels;
      for (int64_t k = c * kChunk; k < end; ++k) {
        out[k] += scale * (image[k] - 1.0);
      }
    }
  }
}

bool opaque_many(const double *particles, int32_t count, double offset, double pix, double lambda,
                 double N, int32_t rows, int32_t cols, double *out, int32_t nthreads,
                 DetectTeam *record) {
  const int64_t pixels = offset_image(particles, count, offset, rows, cols, out);
  if (pixels <= 0) {
    return pixels == 0;
  }
  if (count == 0) {
    return true;
  }
#if ZERPINA_PARALLEL
  const int32_t team = nthreads < 1 ? 1 : nthreads;
#else
  (void)nthreads;
  const int32_t team = 1;
#endif
  int32_t group = team < count ? team : count;
  double *images = nullptr;
  while (images == nullptr) {
    images = pixels <= INT64_MAX / 8 / group
                 ? static_cast<double *>(
                       std::malloc(static_cast<std::size_t>(group * pixels) * sizeof(double)))
                 : nullptr;
    if (images == nullptr && group == 1) {
      for (int64_t k = 0; k < pixels; ++k) {
        out[k] = kNaN;
      }
      return false;
    }
    if (images == nullptr) {
      group = 1; // one image at a time rather than none
    }
  }
  DetectTeam unused;
  KeptTeam keeper{record != nullptr ? *record : unused};
  KeptTeam *const kept = record != nullptr ? &keeper : nullptr;
  bool ok = true;
  for (int32_t first = 0; first < count && ok; first += group) {
    const int32_t n = count - first < group ? count - first : group;
    ok = opaque_images(particles, first, n, pix, lambda, N, rows, cols, images, n, kept);
    if (ok) {
      add_group(particles, first, n, images, pixels, out,
                kept != nullptr ? kept->size(team) : team);
    }
  }
  std::free(images);
  if (!ok) {
    for (int64_t k = 0; k < pixels; ++k) {
      out[k] = kNaN;
    }
  }
  return ok;
}

} // namespace

// A particle's part of a frame's image is its weight times its pattern: a g for the interference
// model (weight a), c (I - 1) for the opaque model (weight c, I its image relative to a background
// of 1), q = {x, y, z, r, a, c}. The pattern at mp into out (mp.rows x mp.cols), its weight into
// *w; false when a table or block could not be had.
bool particle_pattern(int32_t model, const double *q, const ModelParams &mp, double *out,
                      ModelScratch &ms, double *w) {
  if (model != kModelOpaque) {
    *w = q[4];
    return compute_model(mp, out, ms.tables, ms.held_j1c);
  }
  *w = q[5];
  if (!compute_opaque_model(mp, out, ms.opaque)) {
    return false;
  }
  const int64_t pixels = static_cast<int64_t>(mp.rows) * mp.cols;
  for (int64_t i = 0; i < pixels; ++i) {
    out[i] -= 1.0;
  }
  return true;
}

// out (rows x cols) += each particle's part (its weight times sign times its pattern), for an
// image whose first row and column lie at frame offsets (dx, dy) from the image's own grid
// origin: the particle is moved by them.
bool add_models(int32_t model, const double *particles, int32_t count, double sign, double dx,
                double dy, double pix, double lambda, double N, int32_t rows, int32_t cols,
                int32_t skip, double *out, ModelScratch &scratch) {
  const int64_t pixels = static_cast<int64_t>(rows) * cols;
  if (!scratch.reserve(pixels)) {
    return false;
  }
  for (int32_t k = 0; k < count; ++k) {
    if (k == skip) {
      continue;
    }
    const double *q = particles + 6 * static_cast<int64_t>(k);
    const ModelParams mp{q[0] - dx, q[1] - dy, q[2], q[3], pix, lambda, N, rows, cols};
    double w;
    if (!particle_pattern(model, q, mp, scratch.image.data, scratch, &w)) {
      return false;
    }
    const double a = sign * w;
    for (int64_t i = 0; i < pixels; ++i) {
      out[i] += a * scratch.image[i];
    }
  }
  return true;
}

bool model_many(const double *particles, int32_t count, double offset, double pix, double lambda,
                double N, int32_t rows, int32_t cols, double *out, int32_t nthreads) {
  return sum_models(particles, count, offset, pix, lambda, N, rows, cols, out, nthreads);
}

bool model_many_kept(const double *particles, int32_t count, double offset, double pix,
                     double lambda, double N, int32_t rows, int32_t cols, double *out,
                     int32_t nthreads, DetectTeam *team) {
  if (team == nullptr) {
    return sum_models(particles, count, offset, pix, lambda, N, rows, cols, out, nthreads);
  }
  KeptTeam keeper{*team};
  Threads threads(nthreads);
  threads.kept = &keeper;
  return sum_models(particles, count, offset, pix, lambda, N, rows, cols, out, threads);
}

bool model_many(const double *particles, int32_t count, double offset, double pix, double lambda,
                double N, int32_t rows, int32_t cols, double *out, int32_t nthreads,
                int32_t model) {
  return model_many(particles, count, offset, pix, lambda, N, rows, cols, out, nthreads, model,
                    nullptr);
}

bool model_many(const double *particles, int32_t count, double offset, double pix, double lambda,
                double N, int32_t rows, int32_t cols, double *out, int32_t nthreads, int32_t model,
                DetectTeam *team) {
  if (model == kModelInterference) {
    return model_many_kept(particles, count, offset, pix, lambda, N, rows, cols, out, nthreads,
                           team);
  }
  if (model == kModelOpaque) {
    return opaque_many(particles, count, offset, pix, lambda, N, rows, cols, out, nthreads, team);
  }
  return false;
}

} // namespace zerpina
