// The work storage behind FitWorkspace, shared by the fit and the start search (not installed).
#ifndef ZERPINA_CORE_FIT_WORKSPACE_H
#define ZERPINA_CORE_FIT_WORKSPACE_H

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "fit.h"
#include "noise.h"
#include "parallel.h"

namespace zerpina {

struct FitWorkspace {
  JacobianTables tables;
  OpaqueTables opaque;         // the opaque model's profile, for fits of that model
  double *image = nullptr;     // one region's model
  double *jac = nullptr;       // its derivatives: room for 6 columns
  int64_t capacity = 0;        // pixels that image and jac hold
  double *present = nullptr;   // 1 at a finite pixel of the region, 0 at a missing one
  double *filled = nullptr;    // the region with 0 at its missing pixels
  int64_t mask_capacity = 0;   // pixels that present and filled hold
  double *search = nullptr;    // the start search's per-pixel factors
  int64_t search_capacity = 0; // doubles that search holds
  NoiseWork noise;             // the uncertainties' transforms
  double *fields = nullptr;    // an opaque fit's own field at three depths (6 blocks)
  int64_t fields_capacity = 0; // pixels that fields holds

  FitWorkspace() = default;
  ~FitWorkspace() {
    std::free(image);
    std::free(jac);
    std::free(present);
    std::free(filled);
    std::free(search);
    std::free(fields);
  }
  FitWorkspace(const FitWorkspace &) = delete;
  FitWorkspace &operator=(const FitWorkspace &) = delete;

  // Room for a region of pixels; false (and nothing kept) when a block cannot be had.
  bool reserve(int64_t pixels) {
    if (pixels <= capacity) {
      return true;
    }
    if (pixels > INT64_MAX / 64) {
      return false; // more bytes than an address space holds
    }
    std::free(image);
    std::free(jac);
    image = static_cast<double *>(std::malloc(static_cast<std::size_t>(pixels) * sizeof(double)));
    jac = static_cast<double *>(
        std::malloc(static_cast<std::size_t>(pixels) * kFitMaxParams * sizeof(double)));
    if (image == nullptr || jac == nullptr) {
      std::free(image);
      std::free(jac);
      image = jac = nullptr;
      capacity = 0;
      return false;
    }
    capacity = pixels;
    return true;
  }

  // Room for count doubles of the start search; false (and nothing kept) when they cannot be had.
  bool reserve_search(int64_t count) {
    if (count <= search_capacity) {
      return true;
    }
    std::free(search);
    search = nullptr;
    search_capacity = 0;
    if (count > INT64_MAX / 16) {
      return false;
    }
    search = static_cast<double *>(std::malloc(static_cast<std::size_t>(count) * sizeof(double)));
    if (search == nullptr) {
      return false;
    }
    search_capacity = count;
    return true;
  }

  // Room for an opaque fit's fields at three depths of a region of pixels; false (and nothing
  // kept) as for reserve.
  bool reserve_fields(int64_t pixels) {
    if (pixels <= fields_capacity) {
      return true;
    }
    std::free(fields);
    fields = nullptr;
    fields_capacity = 0;
    if (pixels > INT64_MAX / 64) {
      return false;
    }
    fields =
        static_cast<double *>(std::malloc(static_cast<std::size_t>(pixels) * 6 * sizeof(double)));
    if (fields == nullptr) {
      return false;
    }
    fields_capacity = pixels;
    return true;
  }

  // Room for the mask of a region with missing pixels; false (and nothing kept) as for reserve.
  bool reserve_mask(int64_t pixels) {
    if (pixels <= mask_capacity) {
      return true;
    }
    if (pixels > INT64_MAX / 64) {
      return false;
    }
    std::free(present);
    std::free(filled);
    present = static_cast<double *>(std::malloc(static_cast<std::size_t>(pixels) * sizeof(double)));
    filled = static_cast<double *>(std::malloc(static_cast<std::size_t>(pixels) * sizeof(double)));
    if (present == nullptr || filled == nullptr) {
      std::free(present);
      std::free(filled);
      present = filled = nullptr;
      mask_capacity = 0;
      return false;
    }
    mask_capacity = pixels;
    return true;
  }
};

// The pixels of a region that a fit or a search uses: all of them, or, when some are NaN or
// infinite (dead, hot or masked pixels), the finite ones, weighted 1 against 0 for the missing.
struct RegionPixels {
  const double *data;    // the region itself, or the workspace's copy with 0 at missing pixels
  const double *region;  // the region itself, NaN or infinite where missing
  const double *present; // null when every pixel is finite, else 1 or 0 per pixel
  int64_t total;         // pixels of the region
  int64_t used;          // finite pixels
  const double *field = nullptr; // an opaque fit's neighbours' field (FitRegions::field), or null
};

inline int64_t count_finite(const double *v, int64_t n) {
  int64_t finite = 0;
  for (int64_t i = 0; i < n; ++i) {
    finite += std::isfinite(v[i]) ? 1 : 0;
  }
  return finite;
}

// The region's pixels as the sums read them; false when the mask cannot be allocated.
inline bool region_pixels_of(const double *data, int64_t n, FitWorkspace *ws, RegionPixels *out) {
  out->data = data;
  out->region = data;
  out->present = nullptr;
  out->total = n;
  out->used = count_finite(data, n);
  if (out->used == n) {
    return true;
  }
  if (!ws->reserve_mask(n)) {
    return false;
  }
  for (int64_t i = 0; i < n; ++i) {
    const bool finite = std::isfinite(data[i]);
    ws->present[i] = finite ? 1.0 : 0.0;
    ws->filled[i] = finite ? data[i] : 0.0;
  }
  out->data = ws->filled;
  out->present = ws->present;
  return true;
}

// True when none of the n values is NaN or infinite.
inline bool all_finite(const double *v, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) {
      return false;
    }
  }
  return true;
}

// Keeps compute_model's calls on the calling thread for the life of a fit.
struct CallingThreadOnly {
#if ZERPINA_PARALLEL
  int saved = omp_get_max_threads();
  CallingThreadOnly() {
    if (saved != 1) {
      omp_set_num_threads(1);
    }
  }
  ~CallingThreadOnly() {
    if (saved != 1) {
      omp_set_num_threads(saved);
    }
  }
#endif
};

// One thread's share of a batch: per_region(k, ws) for each region k that it is handed (under
// OpenMP, by the team's loop that it joins), with a workspace of its own, null where none could
// be had. False then.
template <class PerRegion> bool run_share(int32_t count, const PerRegion &per_region) {
  FitWorkspace *ws = make_fit_workspace();
  const bool allocated = ws != nullptr;
#if ZERPINA_PARALLEL
#pragma omp for schedule(dynamic, 1)
#endif
  for (int32_t k = 0; k < count; ++k) {
    per_region(k, ws);
  }
  free_fit_workspace(ws);
  return allocated;
}

// per_region(k, ws) for every region k of count, spread over a team of at most nthreads threads
// (on the serial flavour the calling thread alone), each region's work on one thread. False when
// a thread's workspace could not be allocated.
template <class PerRegion>
bool for_each_region(int32_t count, int32_t nthreads, const PerRegion &per_region) {
#if ZERPINA_PARALLEL
  bool allocated = true;
  const int32_t team = nthreads < 1 ? 1 : (nthreads < count ? nthreads : count);
#pragma omp parallel num_threads(team) reduction(&& : allocated)
  {
    omp_set_num_threads(1); // a region's own calls never start a team
    allocated = run_share(count, per_region);
  }
  return allocated;
#else
  (void)nthreads;
  return run_share(count, per_region);
#endif
}

// estimate_start's search with the interference model (regions.model must be it), its distances
// as many as keep the phase at the region's farthest corner from (x, y) within phase_step
// (radians) from one to the next, at least kLeastZNodes and at most kEstimateZNodes; phase_step 0
// takes kEstimateZNodes (estimate_start's own); fewer distances refine for more rounds of the
// pattern, down to the full grid's last step. A search over a bracket of a few of the detector's
// depth nodes then needs a few dozen distances, not hundreds.
constexpr int32_t kLeastZNodes = 16;
bool search_start(const FitRegions &regions, int32_t k, double x, double y,
                  const EstimateRanges &ranges, double phase_step, double start[kFitMaxParams],
                  FitWorkspace *ws);

// An opaque start (6 values at start, x, y, z, r and c used) refined with the opaque model where
// its Fresnel number shows a near particle, within ranges; left as it was where nothing better
// is found. The detector calls it over its whole depth range after a search over a bracket.
void refine_opaque_start(const FitRegions &regions, int32_t k, const EstimateRanges &ranges,
                         double start[kFitMaxParams], FitWorkspace *ws);

} // namespace zerpina

#endif
