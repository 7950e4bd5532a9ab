// model_many for a model kind: the interference model's image of many particles, or the opaque
// model's, offset + sum_k c_k (I_k - 1), the same bits for any thread count.
#include "detect.h"
#include "kept_team.h"
#include "offset_image.h"
#include "opaque.h"
#include "parallel.h"

#include <cstdlib>
#include <limits>

namespace zerpina {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
  double walls[KeptTeam::kTimed], stolen[KeptTeam::kTimed];
  int32_t granted = 1;
  const double begin = kept != nullptr ? steady_seconds() : 0.0;
#pragma omp parallel num_threads(team) reduction(&& : ok)
#else
  (void)team;
  (void)kept;
#endif
  {
#if ZERPINA_PARALLEL
    const int32_t k = omp_get_thread_num();
    const bool timed = kept != nullptr && k < KeptTeam::kTimed;
    const double cpu = timed ? thread_seconds() : 0.0;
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
    if (timed) {
      walls[k] = steady_seconds() - begin;
      stolen[k] = walls[k] - (thread_seconds() - cpu);
    }
    if (k == 0) {
      granted = omp_get_num_threads();
    }
#endif
  }
#if ZERPINA_PARALLEL
  if (kept != nullptr) {
    kept->note(walls, stolen, granted);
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
