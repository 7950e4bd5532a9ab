// The detector: matched filters over a depth grid by FFT, peaks above the noise, fits at each,
// subtraction and further passes on the residual, then sweeps that refine every particle with the
// others subtracted. And model_many, the image of many particles that it subtracts with.
#include "detect.h"
#include "fit_workspace.h"
#include "kept_team.h"
#include "model.h"
#include "offset_image.h"
#include "opaque.h"
#include "parallel.h"
#include "seams.h"

// The FFT is Eigen's (kissfft backend, BSD); it never starts threads of its own.
#define EIGEN_DONT_PARALLELIZE
#define EIGEN_NO_IO
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#if ZERPINA_PARALLEL
#include <time.h>
#endif

namespace zerpina {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Complex = std::complex<double>;

// The matched filter's templates cover the first kTemplateZones Fresnel zones of the chirp
// (radius sqrt(zones lambda z)): enough rings that a particle's own rings answer well below its
// centre, few enough that the depth grid stays small. Radii in search pixels, clamped.
constexpr double kTemplateZones = 4.0;
constexpr int32_t kMinTemplateRadius = 8;
constexpr int32_t kMaxTemplateRadius = 48;
// Between two depth nodes a chirp of radius rho loses 1 - sinc(pi du rho^2 / (2 lambda)) of its
// correlation at the midpoint (du the nodes' step in 1/z); du = 0.27 lambda / rho^2 keeps that
// <= 3 %. With rho^2 = zones lambda z that is a step of 0.27 / zones in ln z: the grid is even in
// log depth.
constexpr double kNodeStepFactor = 0.27;
constexpr int32_t kMaxNodes = 256;
// Peaks of one pass: only those above this fraction of the pass's strongest, so that the rings of
// a bright particle are not taken for particles before it is subtracted.
constexpr double kPassFraction = 0.2;
constexpr int32_t kMaxPasses = 12;
constexpr int32_t kMaxCandidatesPerPass = 256;
constexpr int32_t kMaxRejected = 2 * kMaxCandidatesPerPass * kMaxPasses;
// Peaks closer than this (search pixels) to a stronger one wait for a later pass.
constexpr int32_t kSuppressRadius = 8;
// A fit closer than this (fine pixels) to another particle is the same particle: the weaker goes.
constexpr double kDuplicatePixels = 6.0;
// The start search looks this many depth nodes either side of the peak's node.
constexpr int32_t kStartNodes = 3;
constexpr int32_t kMaxSweeps = 4; // the final refinement's; one sweep follows each pass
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
// A frame divided by its background stands near 1, its contrast (less 1) near 0: halfway tells
// them apart.
constexpr double kLevelMidway = 0.5;
constexpr double kSweepTolerance = 0.1; // of a parameter's uncertainty
constexpr int32_t kModelReach = 3;      // a particle's model in the frame's: this many region sides
// Doubles of the block that draw_models computes a group of windows into (64 MB).
constexpr int64_t kDrawBudget = int64_t{1} << 23;
constexpr int32_t kGather = 8; // columns of a spectrum gathered at once for the inverse rows

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double pitch_of(double pix, double N) { return 1.0 < N ? N * pix : pix; }
double origin_of(int32_t n, double p) { return std::floor(-static_cast<double>(n) * 0.5) * p; }

// A malloc'd block that frees itself; the detector throws nothing.
template <class T> struct Block {
  T *data = nullptr;
  Block() = default;
  ~Block() { std::free(data); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  bool allocate(int64_t n) {
    std::free(data);
    data = nullptr;
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T) / 2) {
      return false;
    }
    data = static_cast<T *>(std::malloc(static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(T)));
    return data != nullptr;
  }
  // n elements, the first ones kept; on failure the block stays as it was.
  bool resize(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T) / 2) {
      return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(T);
    T *p = static_cast<T *>(std::realloc(data, bytes));
    if (p == nullptr) {
      return false;
    }
    data = p;
    return true;
  }
  T &operator[](int64_t i) { return data[i]; }
  const T &operator[](int64_t i) const { return data[i]; }
};

int32_t team_size(int32_t threads, int64_t jobs) {
#if ZERPINA_PARALLEL
  int64_t t = threads < 1 ? 1 : threads;
  if (jobs < t) {
    t = jobs < 1 ? 1 : jobs;
  }
  return static_cast<int32_t>(t);
#else
  (void)threads;
  (void)jobs;
  return 1;
#endif
}

// delay_detect_thread_for_tests: the thread of kept teams that sleeps first, and how long.
int32_t g_delayed_thread = -1;
int64_t g_delay_ns = 0;

// A step's thread count and, for detections of one run side by side, the share whose idle
// threads its steps borrow; for a detection's own steps, the team it keeps. Passed along, not
// kept per thread: thread-local storage in a module would need the dynamic loader's own library.
struct Threads {
  int32_t count;
  ThreadShare *share;
  KeptTeam *kept = nullptr;
  Threads(int32_t c, ThreadShare *s = nullptr) : count(c), share(s) {} // a plain count converts
  operator int32_t() const { return count; }
};

// Up to want of the share's idle threads, taken at once; idle never goes below 0.
[[maybe_unused]] int32_t borrow_idle(ThreadShare &share, int32_t want) {
  int32_t idle = share.idle.load(std::memory_order_relaxed);
  while (idle > 0 && want > 0) {
    const int32_t take = std::min(idle, want);
    if (share.idle.compare_exchange_weak(idle, idle - take, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return take;
    }
  }
  return 0;
}

// job(i, local) for i in [0, n), each on one thread of a team of at most threads, with a Local of
// its own that init prepares and finish hands back (one thread at a time). False when an init or
// a job failed. With a share, the team is this thread and the idle ones borrowed for the step.
template <class Local, class Init, class Job, class Finish>
bool run_jobs(int64_t n, Threads threads, const Init &init, const Job &job, const Finish &finish) {
  bool ok = true;
  [[maybe_unused]] int32_t team = team_size(threads, n);
#if ZERPINA_PARALLEL
  // Only the detection's own steps borrow, or keep a team: a step inside a job could not use a
  // nested team.
  const bool outermost = omp_get_level() == 0;
  ThreadShare *const share = outermost ? threads.share : nullptr;
  const int32_t borrowed = share != nullptr ? borrow_idle(*share, team - 1) : 0;
  if (share != nullptr) {
    team = 1 + borrowed;
  }
  KeptTeam *const kept = outermost && share == nullptr && team > 1 ? threads.kept : nullptr;
  if (kept != nullptr) {
    team = kept->size(team);
  }
  double walls[KeptTeam::kTimed], stolen[KeptTeam::kTimed];
  int32_t granted = 1;
  const double begin = kept != nullptr ? seconds_now() : 0.0;
#pragma omp parallel num_threads(team) reduction(&& : ok)
#endif
  {
#if ZERPINA_PARALLEL
    omp_set_num_threads(1); // a job's own model calls never start a team
    const bool timed = kept != nullptr && omp_get_thread_num() < KeptTeam::kTimed;
    const double cpu = timed ? thread_seconds() : 0.0;
    if (kept != nullptr) {
      delay_kept_thread_for_tests();
    }
#endif
    Local local;
    ok = init(local);
#if ZERPINA_PARALLEL
#pragma omp for schedule(dynamic, 1) nowait
#endif
    for (int64_t i = 0; i < n; ++i) {
      if (ok) {
        ok = job(i, local);
      }
    }
#if ZERPINA_PARALLEL
    if (kept != nullptr) {
      const int32_t k = omp_get_thread_num();
      if (timed) {
        walls[k] = seconds_now() - begin;
        stolen[k] = walls[k] - (thread_seconds() - cpu);
      }
      if (k == 0) {
        granted = omp_get_num_threads();
      }
    }
#pragma omp barrier
#endif
    if (ok) {
#if ZERPINA_PARALLEL
#pragma omp critical(zerpina_detect_finish)
#endif
      finish(local);
    }
  }
#if ZERPINA_PARALLEL
  if (borrowed > 0) {
    share->idle.fetch_add(borrowed, std::memory_order_release);
  }
  if (kept != nullptr) {
    kept->note(walls, stolen, granted);
  }
#endif
  return ok;
}

template <class Local> bool no_init(Local &) { return true; }
template <class Local> void no_finish(Local &) {}

// A thread's model tables and one block of scratch.
struct ModelScratch {
  ModelTables tables;
  OpaqueTables opaque;
  Block<double> image;
  int64_t capacity = 0;
  bool reserve(int64_t n) {
    if (n <= capacity) {
      return true;
    }
    capacity = 0;
    if (!image.allocate(n)) {
      return false;
    }
    capacity = n;
    return true;
  }
};

// A particle's part of a frame's image is its weight times its pattern: a g for the interference
// model (weight a), c (I - 1) for the opaque model (weight c, I its image relative to a background
// of 1), q = {x, y, z, r, a, c}. The pattern at mp into out (mp.rows x mp.cols), its weight into
// *w; false when a table or block could not be had.
bool particle_pattern(int32_t model, const double *q, const ModelParams &mp, double *out,
                      ModelScratch &ms, double *w) {
  if (model != kModelOpaque) {
    *w = q[4];
    return compute_model(mp, out, ms.tables);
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

} // namespace

namespace {

struct NoScratch {};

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

} // namespace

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

namespace {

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

// A value rounded to the nearest integer and clamped to [lo, hi] without undefined conversions.
int64_t clamp_round(double v, int64_t lo, int64_t hi) {
  if (!(v >= static_cast<double>(lo))) {
    return lo; // NaN too
  }
  if (v >= static_cast<double>(hi)) {
    return hi;
  }
  return static_cast<int64_t>(std::floor(v + 0.5));
}

using Fft = Eigen::FFT<double>;

Fft make_fft() {
  return Fft(Fft::impl_type(), static_cast<Fft::Flag>(Fft::HalfSpectrum | Fft::Unscaled));
}

// Sizes of the search: the binned frame, its margins and the transforms.
struct Plan {
  int32_t b;      // binning
  int32_t rb, cb; // binned frame
  int32_t mb;     // margin, search pixels
  int32_t sr, sc; // search area (rb + 2 mb, cb + 2 mb)
  int32_t mr, mc; // transform sizes
  int32_t hr;     // mr / 2 + 1
  int32_t nodes;
  int64_t spectrum() const { return static_cast<int64_t>(hr) * mc; }
  int64_t area() const { return static_cast<int64_t>(sr) * sc; }
};

// A thread's transforms: the FFT object (plans are its own) and two lines.
struct FftScratch {
  Fft fft = make_fft();
  Block<Complex> line, line2;
  Block<Complex> lines; // kGather half-spectrum columns
  Block<double> real;
  Block<Complex> work; // a spectrum (hr x mc)
  Block<double> best;  // the thread's best correlation per search pixel
  Block<int32_t> node; // and its node
  bool ready = false, maps_ready = false;
  // Allocated once per detection: the plans and blocks then serve every pass.
  bool init(const Plan &plan, bool maps) {
    if (!ready) {
      const int64_t n = std::max(plan.mr, plan.mc) + 2;
      ready = line.allocate(n) && line2.allocate(n) && real.allocate(n) &&
              lines.allocate(int64_t{kGather} * (plan.mr / 2 + 1)) &&
              work.allocate(plan.spectrum());
      if (!ready) {
        return false;
      }
    }
    if (maps) {
      if (!maps_ready) {
        maps_ready = best.allocate(plan.area()) && node.allocate(plan.area());
        if (!maps_ready) {
          return false;
        }
      }
      for (int64_t i = 0; i < plan.area(); ++i) {
        best[i] = -std::numeric_limits<double>::infinity();
        node[i] = -1;
      }
    }
    return true;
  }
};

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
  if (!compute_model(mp, ms.image.data, ms.tables)) {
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

// A peak of the search map.
struct Peak {
  double snr;
  int32_t j, i; // search pixel (row, column)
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
  bool ready = false;
  ~FitScratch() { free_fit_workspace(ws); }
  bool init(int64_t pixels) {
    if (!ready) {
      ws = make_fit_workspace();
      ready = ws != nullptr && region.allocate(pixels);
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
Worker *make_worker() {
  void *block = std::malloc(sizeof(Worker));
  return block != nullptr ? new (block) Worker : nullptr;
}
void free_worker(Worker *w) {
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
  Block<unsigned char> dirty; // per particle found: its surroundings changed since its last fit
  Workers workers;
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

  Detector(const DetectFrame &f, const DetectOptions &o) : frame(f), opt(o) {}

  bool grow(int32_t need) {
    if (need <= capacity) {
      return true;
    }
    const int32_t cap = std::max(need, std::max(16, 2 * capacity));
    if (!found.resize(6 * int64_t(cap)) || !records.resize(cap) || !dirty.resize(cap) ||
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

  // model_frame for the particles found as they now stand, each model drawn anew only when its
  // particle was added, dropped or moved by more than the sweeps' tolerance since it was last
  // drawn (the old taken off, the new put on): each full-frame model is the costliest step of a
  // pass, and a move well inside the uncertainties changes the residual by far less than noise.
  bool update_model(Threads threads) {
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

  // model_frame += a_k g_k for the n particles of list, each over its window (kModelReach of its
  // regions' sides either side of it, clipped to the frame): beyond that a particle's rings lie
  // well below the noise. A group of windows drawn at once, the largest first so that the team
  // ends together, then added in the list's order: the same bits for any team.
  bool draw_models(const double *list, int32_t n, Threads threads) {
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
    Block<int32_t> order;
    if (!win.allocate(n) || !order.allocate(n)) {
      return false;
    }
    int64_t widest = 1, total = 0;
    for (int32_t k = 0; k < n; ++k) {
      const double *q = list + 6 * int64_t{k};
      const double half = static_cast<double>(kModelReach) * side_at(q[2]);
      const double jc = (q[0] - x0) / p, ic = (q[1] - y0) / p;
      const int64_t j0 = clamp_round(jc - half, 0, frame.rows);
      const int64_t j1 = clamp_round(jc + half + 1.0, 0, frame.rows);
      const int64_t i0 = clamp_round(ic - half, 0, frame.cols);
      const int64_t i1 = clamp_round(ic + half + 1.0, 0, frame.cols);
      win[k] = Window{static_cast<int32_t>(j0), static_cast<int32_t>(i0),
                      static_cast<int32_t>(j1 - j0), static_cast<int32_t>(i1 - i0), 0, 0.0};
      widest = std::max(widest, (j1 - j0) * (i1 - i0));
      total += (j1 - j0) * (i1 - i0);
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
    bool done = true;
    for (int32_t g0 = 0, m = 0; g0 < n && done; g0 += m) {
      int64_t used = 0;
      for (m = 0; g0 + m < n; ++m) {
        const int64_t size = int64_t{win[g0 + m].h} * win[g0 + m].w;
        if (m > 0 && used + size > draw_capacity) {
          break;
        }
        win[g0 + m].at = used;
        order[m] = g0 + m;
        used += size;
      }
      std::sort(order.data, order.data + m, [&](int32_t a, int32_t b) {
        const int64_t sa = int64_t{win[a].h} * win[a].w, sb = int64_t{win[b].h} * win[b].w;
        return sa != sb ? sa > sb : a < b;
      });
      done = run_jobs<Slot>(
          m, threads, [&](Slot &s) { return workers.attach(s); },
          [&](int64_t t, Slot &s) {
            const int32_t k = order[t];
            Window &wd = win[k];
            if (wd.h <= 0 || wd.w <= 0) {
              return true;
            }
            const double *q = list + 6 * int64_t{k};
            const double dx = (x0 + wd.j0 * p) - origin_of(wd.h, p);
            const double dy = (y0 + wd.i0 * p) - origin_of(wd.w, p);
            const ModelParams mp{q[0] - dx,    q[1] - dy, q[2], q[3], frame.pix,
                                 frame.lambda, frame.N,   wd.h, wd.w};
            return particle_pattern(opt.model, q, mp, draw_images.data + wd.at, s.models(),
                                    &wd.weight);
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
                           }
                           return true;
                         },
                         no_finish<NoScratch>);
    }
    return done;
  }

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
                   int32_t *sc, double *dx, double *dy, int32_t *finite) const {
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

  // An opaque fit's start q (region geometry) from the interference search refined with the
  // opaque model for a near particle, over the whole depth range: the search's bracket about
  // the candidate's node holds the far-field false minimum, not always the truth.
  void refine_opaque(double *q, int32_t side_r, int32_t side_c, FitScratch &s) const {
    if (opt.model != kModelOpaque) {
      return;
    }
    const FitRegions small{s.region.data, side_r,       side_c,  1,
                           frame.pix,     frame.lambda, frame.N, kModelOpaque};
    const EstimateRanges ranges{opt.zmin, opt.zmax, opt.rmin, opt.rmax};
    refine_opaque_start(small, 0, ranges, q, s.ws);
    q[4] = -4.0 * q[5];
  }

  // Fits a particle from start (frame geometry; z NaN to search z, r, a, c first over the depths
  // [zlo, zhi] in a region of the option's size) in its region, with the particles found (but
  // skip) subtracted.
  Fitted fit_one(const double *start, double zlo, double zhi, int32_t skip, FitScratch &s) const {
    Fitted f{};
    f.ok = false;
    double q[kFitMaxParams];
    for (int k = 0; k < kFitMaxParams; ++k) {
      q[k] = start[k];
    }
    int32_t side_r, side_c, finite;
    double dx, dy;
    if (!std::isfinite(q[2])) {
      if (!load_region(q[0], q[1], opt.region, skip, s, &side_r, &side_c, &dx, &dy, &finite)) {
        return f;
      }
      // The interference model's start whatever the fit's model (an opaque fit takes its x, y,
      // z, r and c): its closed-form amplitude finds either sign.
      const FitRegions small{s.region.data, side_r, side_c, 1, frame.pix, frame.lambda, frame.N};
      const EstimateRanges ranges{zlo, zhi, opt.rmin, opt.rmax};
      if (!estimate_start(small, 0, q[0] - dx, q[1] - dy, ranges, q, s.ws)) {
        return f;
      }
      refine_opaque(q, side_r, side_c, s);
      q[0] += dx;
      q[1] += dy;
    }
    if (!load_region(q[0], q[1], side_at(q[2]), skip, s, &side_r, &side_c, &dx, &dy, &finite)) {
      return f;
    }
    const FitRegions regions{s.region.data, side_r,       side_c,  1,
                             frame.pix,     frame.lambda, frame.N, opt.model};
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

  // How well the start q (frame geometry, z searched over the whole range) explains a region
  // of the option's size about the peak: the variance left by the start search's best node, or
  // +inf. The same region for every q, so the numbers compare.
  double start_score(const double *peak, double *q, double zlo, double zhi, FitScratch &s) const {
    int32_t side_r, side_c, finite;
    double dx, dy;
    if (!load_region(peak[0], peak[1], opt.region, -1, s, &side_r, &side_c, &dx, &dy, &finite)) {
      return std::numeric_limits<double>::infinity();
    }
    const FitRegions small{s.region.data, side_r, side_c, 1, frame.pix, frame.lambda, frame.N};
    const EstimateRanges ranges{zlo, zhi, opt.rmin, opt.rmax};
    double st[kFitMaxParams];
    if (!estimate_start(small, 0, q[0] - dx, q[1] - dy, ranges, st, s.ws)) {
      return std::numeric_limits<double>::infinity();
    }
    const ModelParams mp{st[0],        st[1],   st[2],  st[3], frame.pix,
                         frame.lambda, frame.N, side_r, side_c};
    if (!s.ms.reserve(int64_t{side_r} * side_c) ||
        !compute_model(mp, s.ms.image.data, s.ms.tables)) {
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

  // The start centres tried for a peak: the peak itself; for a peak near an edge (or beyond it)
  // also centres kEdgeStep pixels apart outward, up to the margin. Such a peak may belong to a
  // particle further out: only its outer rings show, their correlation peaks inward of its
  // centre, and a fit cannot cross a fringe to reach it. Returns the count (at most room).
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

  int32_t start_centres(const double *peak, double *centres, int32_t room) const {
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

  // Whether particle b's model reaches particle a's fit region: their centres closer than
  // three quarters of the sum of their regions' sides (each particle's first zones).
  bool within_reach(const double *a, const double *b) const {
    const double reach = 0.75 * (side_at(a[2]) + side_at(b[2])) * p;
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
};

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
      !d.workers.allocate(team_size(threads, INT32_MAX))) {
    return fail(kDetectOutOfMemory);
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
  const double t_templates = seconds_now();
  if (!run_jobs<Slot>(
          plan.nodes, threads,
          [&](Slot &s) { return d.workers.attach(s) && s.fft().init(plan, false); },
          [&](int64_t k, Slot &s) {
            return template_spectrum(plan, d.z[k], opt.rmin, pb, frame.lambda, d.radius[k],
                                     d.spectra.data + k * plan.spectrum(), s.fft(), s.models());
          },
          no_finish<Slot>)) {
    return fail(kDetectOutOfMemory);
  }
  out->seconds_fft += seconds_now() - t_templates;

  const int32_t widest_side = kWideRegion * opt.region;
  const int64_t region_pixels = static_cast<int64_t>(std::min(widest_side, frame.rows)) *
                                std::min(widest_side, frame.cols); // the widest fit region
  const auto fit_init = [&](Slot &s) { return d.workers.attach(s) && s.fit().init(region_pixels); };
  // Peaks already tried and turned down, as search pixels: not tried again.
  Block<int32_t> rejected;
  int32_t nrejected = 0;
  if (!rejected.allocate(2 * int64_t{kMaxRejected})) {
    return fail(kDetectOutOfMemory);
  }
  const int32_t limit = opt.max_particles > 0 ? opt.max_particles : INT32_MAX;
  double noise = opt.noise;
  bool memory = true;

  const double near_sq = (kDuplicatePixels * d.p) * (kDuplicatePixels * d.p);
  // Of two particles found closer than kDuplicatePixels, the weaker is marked not to keep; true
  // when one was.
  const auto mark_duplicates = [&](bool *keep) {
    bool any = false;
    for (int32_t k = 0; k < d.count; ++k) {
      for (int32_t m = k + 1; m < d.count && keep[k]; ++m) {
        const double dx = d.found[6 * k] - d.found[6 * m];
        const double dy = d.found[6 * k + 1] - d.found[6 * m + 1];
        if (keep[m] && dx * dx + dy * dy <= near_sq) {
          const bool weaker_k = d.records[k].snr < d.records[m].snr;
          keep[weaker_k ? k : m] = false;
          any = true;
        }
      }
    }
    return any;
  };
  // The particles not to keep dropped (their models taken off at the next update, their
  // neighbours to be refitted), the others kept in order, with their entries of also (if not
  // null).
  const auto drop = [&](const bool *keep, bool *also) {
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
  };
  const auto refine = [&](int32_t max_sweeps) -> bool {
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
      for (int32_t sweep = 0; sweep < max_sweeps; ++sweep) {
        // Only particles whose surroundings changed since their last fit: the others' fits
        // would see the same region.
        int32_t ntodo = 0;
        for (int32_t k = 0; k < d.count; ++k) {
          if (d.dirty[k]) {
            todo[ntodo++] = k;
          }
        }
        if (ntodo == 0) {
          break;
        }
        // The widest regions first, so that no long fit starts last and keeps the team waiting.
        std::sort(todo.data, todo.data + ntodo, [&](int32_t a, int32_t b) {
          const int32_t sa = d.side_at(d.found[6 * int64_t{a} + 2]);
          const int32_t sb = d.side_at(d.found[6 * int64_t{b} + 2]);
          return sa != sb ? sa > sb : a < b;
        });
        ++out->sweeps;
        if (!d.update_model(threads)) {
          return false;
        }
        if (!run_jobs<Slot>(
                ntodo, threads, fit_init,
                [&](int64_t t, Slot &s) {
                  const int32_t k = todo[t];
                  fits[t] = d.fit_one(d.found.data + 6 * int64_t{k}, 0.0, 0.0, k, s.fit());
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
          const Fitted &f = fits[t];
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
        if (mark_duplicates(keep.data) && !drop(keep.data, alive.data)) {
          return false;
        }
      }
    }
    // A particle that the others now explain is dropped, and of two that the sweeps brought
    // together the weaker.
    mark_duplicates(alive.data);
    return drop(alive.data, nullptr);
    return true;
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
      const double t0 = seconds_now();
      if (!d.update_model(threads)) {
        memory = false;
        break;
      }
      const double share = 1.0 / (plan.b * plan.b);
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
                          sum += (v - background) - d.model_frame[at];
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
      const double t1 = seconds_now();
      out->seconds_peaks += t1 - t0;

      // The frame's spectrum, then each node's product, inverse and running maximum.
      Complex *fs = d.frame_spectrum.data;
      const auto fft_init = [&](Slot &s) {
        return d.workers.attach(s) && s.fft().init(plan, false);
      };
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
        memory = false;
        break;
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
      memory =
          memory && run_jobs<NoScratch>(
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
      out->seconds_fft += seconds_now() - t1;
      if (!memory) {
        break;
      }
    }
    changed = false;
    const double t2 = seconds_now();
    // Peaks: local maxima of the correlation's magnitude above the threshold, the strongest first.
    Block<Peak> peaks;
    int32_t npeaks = 0, room = 1024;
    if (!peaks.allocate(room)) {
      memory = false;
      break;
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
      break;
    }
    std::sort(peaks.data, peaks.data + npeaks, [&](const Peak &a, const Peak &b) {
      if (a.snr != b.snr) {
        return a.snr > b.snr;
      }
      return a.i != b.i ? a.i < b.i : a.j < b.j;
    });
    // Candidates: strong enough for this pass, apart from each other, from the particles found
    // and from peaks turned down before.
    const auto centre = [&](const Peak &pk, double *x, double *y) {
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
    };
    Block<Peak> cand;
    Block<double> starts;
    if (!cand.allocate(kMaxCandidatesPerPass) || !starts.allocate(6 * kMaxCandidatesPerPass)) {
      memory = false;
      break;
    }
    int32_t ncand = 0;
    const double strongest = npeaks > 0 ? peaks[0].snr : 0.0;
    const double near2 = (kDuplicatePixels * d.p) * (kDuplicatePixels * d.p);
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
      centre(pk, &x, &y);
      for (int32_t m = 0; m < d.count && apart; ++m) {
        const double dx = x - d.found[6 * m], dy = y - d.found[6 * m + 1];
        apart = dx * dx + dy * dy > near2;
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
    const double t3 = seconds_now();
    out->seconds_peaks += t3 - t2;
    if (ncand == 0) {
      break; // nothing above the noise is left
    }

    // Each candidate's start searched (over the depths near its node; an edge peak's from
    // several centres over the whole range, the best taken), then fitted: every start and every
    // fit a job of its own.
    Block<Fitted> fits;
    Block<double> bracket;
    Block<double> trials; // per trial: candidate, centre x, y, score, the start's 6 values
    constexpr int32_t kTrialValues = 10;
    constexpr int32_t kMaxTrials = 64;
    if (!fits.allocate(ncand) || !bracket.allocate(2 * int64_t{ncand}) ||
        !trials.allocate(int64_t{kTrialValues} * (kMaxTrials + 2) * ncand)) {
      memory = false;
      break;
    }
    int32_t ntrials = 0;
    // A candidate of one centre has its start searched and fitted in one job, with no score.
    Block<unsigned char> direct;
    Block<int32_t> scored; // the others
    int32_t nscored = 0;
    if (!direct.allocate(ncand) || !scored.allocate(ncand)) {
      memory = false;
      break;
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
    // Trials first .. ntrials - 1 scored, each at its own centre, one job each.
    const auto score_trials = [&](int32_t first) {
      return run_jobs<Slot>(
          ntrials - first, threads, fit_init,
          [&](int64_t t, Slot &sl) {
            FitScratch &s = sl.fit();
            double *tr = trials.data + kTrialValues * (first + t);
            const int32_t n = static_cast<int32_t>(tr[0]);
            if (direct[n]) {
              const double start[kFitMaxParams] = {tr[1], tr[2], kNaN, kNaN, kNaN, kNaN};
              fits[n] = d.fit_one(start, bracket[2 * n], bracket[2 * n + 1], -1, s);
              return true;
            }
            tr[4] = tr[1];
            tr[5] = tr[2];
            tr[3] =
                d.start_score(starts.data + 6 * n, tr + 4, bracket[2 * n], bracket[2 * n + 1], s);
            return true;
          },
          no_finish<Slot>);
    };
    memory = score_trials(0);
    if (!memory) {
      break;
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
      break;
    }
    // The best start of each candidate (the first on ties), NaN where none was found, and the
    // best of the other sign: only a partial pattern shows at an edge, where a centre further in
    // or out with the amplitude's sign turned explains its rings nearly as well. Both are fitted
    // and the better fit kept.
    Block<double> flipped;
    if (!flipped.allocate(6 * int64_t{std::max(1, nscored)})) {
      memory = false;
      break;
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
      memory = false;
      break;
    }
    memory = run_jobs<Slot>(
        2 * int64_t{nscored}, threads, fit_init,
        [&](int64_t job, Slot &s) {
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
      break;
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
    const int32_t before = d.count;
    int32_t nreportable = d.reportable();
    for (int32_t n = 0; n < ncand && nreportable < limit; ++n) {
      const Fitted &f = fits[n];
      // A fit from a ring of a particle not yet found may land on that particle: it is kept.
      bool keep = d.plausible(f);
      for (int32_t m = 0; m < d.count && keep; ++m) {
        const double dx = f.params[0] - d.found[6 * m], dy = f.params[1] - d.found[6 * m + 1];
        keep = dx * dx + dy * dy > near2;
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
      d.shown_ok[d.count] = 0;
      nreportable += d.reported(rec) ? 1 : 0;
      ++d.count;
      d.mark_around(f.params);
    }
    // One sweep between passes; the last search is followed by sweeps to convergence.
    changed = d.count > before;
    if (memory && changed && !refine(1)) {
      memory = false;
    }
    out->seconds_fits += seconds_now() - t3;
  }
  const double t_sweeps = seconds_now();
  if (!memory || !refine(kMaxSweeps)) {
    return fail(kDetectOutOfMemory);
  }
  out->seconds_fits += seconds_now() - t_sweeps;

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
