// Finding every particle of a full frame with no start given: matched filters of the model over a
// depth grid, peaks refined by fits, fitted models subtracted, repeated on the residual, and a
// final refinement of each particle with all the others subtracted. Also the image of many
// particles on one frame, which the detector subtracts with.
#ifndef ZERPINA_CORE_DETECT_H
#define ZERPINA_CORE_DETECT_H

#include <atomic>
#include <cstdint>

#include "fit.h"

namespace zerpina {

// One frame: rows x cols doubles, column-major (row j, column i at data[i * rows + j]), on the
// grid compute_model uses for that size. NaN or Inf pixels are missing data.
struct DetectFrame {
  const double *data;
  int32_t rows, cols;
  double pix, lambda, N;
};

// Threads shared by detections running side by side (the frames of one recording): each holds
// one thread of its own and borrows idle ones for its parallel steps, giving them back after each.
struct ThreadShare {
  std::atomic<int32_t> idle{0}; // threads free to borrow; whoever stops working adds its own
};

// Threads of a detection's steps that fell behind (their cores busy with other work) are left out
// of the following steps until retry_at (steady clock, s), when a whole team is tried again. A
// caller that detects frame after frame keeps one between its detections (DetectOptions::team),
// so that each detection does not wait for the late threads again before it leaves them out.
struct DetectTeam {
  int32_t limit = 0; // 0: none
  double retry_at = 0.0;
  double retry_wait = 0.0; // s; doubles while the machine stays busy
};

// The largest margin and region side the detector takes (far beyond any frame's).
constexpr int32_t kMaxMargin = 1 << 20;
constexpr int32_t kMaxRegion = 1 << 20;

// What to search for and how. Lengths in the frame's unit.
struct DetectOptions {
  // Depths and radii searched, as estimate_start takes them: 0 < zmin <= zmax, 0 < rmin <= rmax.
  double zmin = 0.0, zmax = 0.0, rmin = 0.0, rmax = 0.0;
  double threshold = 5.0;    // a peak's least signal-to-noise ratio (the matched filter's)
  double noise = 0.0;        // a pixel's noise (standard deviation); 0: estimated from the frame
  int32_t margin = 0;        // pixels beyond each edge where centres are searched too: at most
                             // kMaxMargin and the frame's shorter side
  int32_t region = 64;       // side of the fit regions (clipped to the frame), 8 to kMaxRegion; a
                             // far particle is refined over its first rings, up to 3 times this
  int32_t max_particles = 0; // the most particles reported (the strongest); 0: no limit
  int32_t threads = 1;       // at most this many threads (1 on the serial flavour)
  // Non-null: one thread of the caller's, the rest up to threads borrowed from share while idle
  // (the same bits either way).
  ThreadShare *share = nullptr;
  // Non-null: the caller's record of late threads, read and updated by this detection alone
  // (never by two at once); null: the detection keeps one of its own.
  DetectTeam *team = nullptr;
  // The fits' model (a ModelKind). kModelOpaque: the fits, the sweeps and the subtraction use the
  // opaque model (each particle's part c (I - 1), its a reported as -4 c); the search's templates
  // stay the interference model's either way, matched in either sign.
  int32_t model = kModelInterference;
};

// One particle found. params and errors as FitResult's with 6 parameters: x, y, z, r, a, c in
// the frame's geometry; errors are the last fit's standard uncertainties.
struct DetectedParticle {
  double params[kFitMaxParams];
  double errors[kFitMaxParams];
  double snr;         // the matched filter's peak where it was found, in units of its noise
  double variance;    // s^2 of the last fit
  int32_t iterations; // of the last fit
  int32_t status;     // FitStatus of the last fit
  int32_t pixels;     // pixels its last fit used (finite pixels of its region)
};

// What ended a detection: 0 done (with any number of particles, 0 included), < 0 failed with no
// particles.
enum DetectStatus : int32_t {
  kDetectOk = 0,
  kDetectBadFrame = -1,     // a null frame with pixels, negative rows or cols, or a pix, lambda
                            // or N that is not finite, pix or lambda <= 0, N < 0
  kDetectBadRanges = -2,    // zmin, zmax, rmin, rmax not finite, <= 0, or min > max
  kDetectBadOptions = -3,   // threshold not finite or <= 0, noise not finite or < 0, margin < 0
                            // or above kMaxMargin or (a frame with pixels) its shorter side,
                            // region < 8 or above kMaxRegion, max_particles < 0, or a model that
                            // is no ModelKind
  kDetectOutOfMemory = -4,  // the frame's work storage could not be allocated
};

// A short text for a DetectStatus, e.g. "failed: the frame's work storage could not be allocated".
const char *detect_status_message(int32_t status);

// The outcome of one detection. particles (count of them, by snr from the highest) is allocated
// by detect_particles and freed by free_detection.
struct Detection {
  DetectedParticle *particles = nullptr;
  int32_t count = 0;
  int32_t status = kDetectOk;
  double noise = 0.0;   // the noise used: given, or estimated from the residual
  int64_t missing = 0;  // non-finite pixels of the frame (left out of correlations and fits)
  int32_t passes = 0;   // search passes run (matched filter, peaks, fits, subtraction)
  int32_t sweeps = 0;   // final refinement sweeps run
  int32_t nodes = 0;    // depth nodes of the matched filter
  int32_t binning = 1;  // the search's pixel binning
  double seconds_fft = 0.0;   // time in the matched filters (FFTs and products)
  double seconds_peaks = 0.0; // time finding peaks and estimating the noise
  double seconds_fits = 0.0;  // time in starts, fits, subtraction and the final sweeps
};

// Finds the particles of frame, dark (a < 0, as an opaque particle on a frame divided by its
// background) or bright. Returns false (and status < 0, no particles) on bad input or when memory
// for the frame cannot be had; a frame with no peak above the threshold gives true with count 0.
// Only fits a particle can give are reported: z and r in the ranges within 3 of their
// uncertainties, r_err < r, |a| <= 16 c with the offset c within a factor 4 of the frame's level
// (its median, where that is >= 0.5; on a frame of the contrast I / I0 - 1, median within 0.5 of 0
// and spread below 1, c taken as 1 + c and the level as 1 + the median; on any other frame the
// last two not judged). Any previous contents of out are freed first. The result is bit for bit
// the same for any thread count.
bool detect_particles(const DetectFrame &frame, const DetectOptions &options, Detection *out);
void free_detection(Detection *detection);

// The image of many particles on one frame: out = offset + sum over k of a_k g_k, with g_k the
// model of particle k (compute_model's image), particle k at particles + 6k as {x, y, z, r, a, c}
// (c, each particle's local offset, is not used: the frame has one offset). rows x cols doubles,
// column-major, on the grid compute_model uses for that size; the same bits for any thread count.
// Returns false (every element NaN) when a table or work block could not be allocated.
bool model_many(const double *particles, int32_t count, double offset, double pix, double lambda,
                double N, int32_t rows, int32_t cols, double *out, int32_t nthreads);
// The same for a model kind: kModelOpaque adds c_k (I_k - 1) for each particle, I_k its
// compute_opaque_model image (c_k the particle's own background scales its pattern).
bool model_many(const double *particles, int32_t count, double offset, double pix, double lambda,
                double N, int32_t rows, int32_t cols, double *out, int32_t nthreads,
                int32_t model);
// The same, its teams leaving out the threads that fell behind as a detection's steps do, noted
// in the caller's record team (as DetectOptions::team: one call at a time; null: none kept).
bool model_many(const double *particles, int32_t count, double offset, double pix, double lambda,
                double N, int32_t rows, int32_t cols, double *out, int32_t nthreads, int32_t model,
                DetectTeam *team);

} // namespace zerpina

#endif
