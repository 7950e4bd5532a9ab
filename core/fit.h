// Fits of one particle's x, y, z, r (and optionally an amplitude and an offset) to image regions,
// and a coarse start for z and r: the one fit engine that every host calls.
#ifndef ZERPINA_CORE_FIT_H
#define ZERPINA_CORE_FIT_H

#include <cstdint>

#include "jacobian.h"
#include "opaque.h"

namespace zerpina {

// A region's model with 4 parameters is g(x, y, z, r); with 6 it is c + a g(x, y, z, r), the
// amplitude a and the offset c that recorded holograms need. Parameters are in this order:
// x, y, z, r, a, c.
constexpr int kFitMaxParams = 6;

// Levenberg-Marquardt (a port of MINPACK's lmder) with the analytic Jacobian, each parameter
// scaled by the norms of its Jacobian column (MINPACK's own scaling, mode 1). A fit stops when
// the relative reduction of the sum of squares or the relative step falls below these
// tolerances, when the residual is orthogonal to the Jacobian's columns to within kFitGtol (or
// to machine precision, since 0 is met only by an exact fit), when a step is far below the noise
// (kFitNoiseTol), or after kFitMaxIterations iterations (steps of the outer loop, each one or
// more evaluations).
// The residual is model - data over the region's pixels; the solver works on the same
// least-squares problem reduced to its normal equations (J'J, J'e, e'e summed once per
// evaluation, in a fixed order, in the derivatives' own pass over the pixels), so that no
// block of the region's size is ever allocated per step. That pass evaluates the model from its
// formula (within about 1e-9 of A of compute_model's image), not from compute_model's tables.
// A trial point where the model is not finite counts as a step that raised the sum of squares:
// it is rejected and the trust region shrinks. With 6 parameters the start's a and c are
// first replaced by their least-squares values at the start's x, y, z, r (unless that gives
// a = 0), at no extra model evaluation.
// 1e-8, the tolerances SciPy's least_squares uses by default: a position then moves by less than
// 1e-8 of its size between the last steps, far below any fit's uncertainty, in 7 evaluations of
// a typical 64 x 64 region where 1e-10 took 9.
constexpr double kFitFtol = 1e-8;
constexpr double kFitXtol = 1e-8;
constexpr double kFitGtol = 0.0;
// Those tolerances are relative to the sum of squares (pixels times the noise variance s^2) and
// to the values. Where the image barely tells two parameters apart (r and the amplitude a of a far,
// small particle trade along a valley of nearly constant a r^2), a fit at its minimum still slides
// along the valley by 1e-4 s^2 and 1e-3 of an uncertainty per step, above both, until the
// iteration limit. So a fit also stops when an accepted step lowered the sum of squares by at most
// kFitNoiseTol s^2 and moved every value by at most kFitNoiseTol of its uncertainty.
constexpr double kFitNoiseTol = 1e-2;
// A fit of a far particle started with r well off slides along the a-r valley for up to some 200
// iterations before it reaches the minimum; 300 lets it arrive.
constexpr int32_t kFitMaxIterations = 300;
constexpr int32_t kFitMaxEvaluations = 1000; // a bound on evaluations too (kFitIterationLimit)
constexpr double kFitStepBound = 100.0;      // MINPACK's factor: the first step's bound

// J'J counts as singular when, scaled to a unit diagonal, its Cholesky factorization fails or its
// reciprocal condition number (1-norm estimate) is below this: the inverse would carry no digits
// worth reporting. A zero column (a parameter the image does not depend on) is singular too.
constexpr double kFitSingularRcond = 1e-14;

// What ended a fit: > 0 converged (and by which test), 0 the iteration limit, < 0 failed.
enum FitStatus : int32_t {
  kFitConvergedReduction = 1, // relative reduction of the sum of squares below kFitFtol
  kFitConvergedStep = 2,      // relative step below kFitXtol
  kFitConvergedBoth = 3,      // both of these
  kFitConvergedGradient = 4,  // residual orthogonal to the Jacobian (kFitGtol)
  kFitConvergedNoise = 5,     // the last step far below the noise (kFitNoiseTol)
  kFitIterationLimit = 0,     // kFitMaxIterations reached; the last values are returned
  kFitFailedNotFinite = -1,   // NaN or Inf in the start, pix, lambda or N, or in the model at
                              // the start (the model is then not called, or once)
  kFitFailedSingular = -2,    // J'J singular at the result: no uncertainties
  kFitFailedEmpty = -3,       // no more finite pixels than parameters (or an empty region)
  kFitFailedNoProgress = -4,  // the tolerances cannot be met in floating point
  kFitFailedAllocation = -5,  // a table or a work block could not be allocated
  kFitFailedBadArgument = -6, // a parameter count other than 4 or 6, k outside the regions, a
                              // null start, data or workspace, or a model not of ModelKind
};

// A short text for a status, e.g. "converged: relative reduction of the sum of squares".
const char *fit_status_message(int32_t status);

// The regions of one call: rows x cols doubles each, column-major, K of them one after another
// (region k at data + k * rows * cols), with the pixel positions compute_model uses for that size.
struct FitRegions {
  const double *data;
  int32_t rows, cols;
  int32_t count; // K
  double pix, lambda, N;
  // kModelInterference: c + a g. kModelOpaque: c |1 - U|^2, whose amplitude follows from r and
  // z: its free parameters are x, y, z, r, c (6 values given, a ignored and reported as -4 c) or
  // x, y, z, r (4 values, c = 1).
  int32_t model = kModelInterference;
  // kModelOpaque only: null, or the field B of other particles beside each region (region k's
  // real part at field + 2 k pixels, its imaginary part at field + (2 k + 1) pixels, pixels =
  // rows cols): the model is then c (|1 - U|^2 + 2 Re(conj(B) U)), the part of c |1 - U - B|^2
  // that depends on this particle (compute_opaque_jacobian with a field).
  const double *field = nullptr;
};

// One region's result. z and r are magnitudes (the image does not depend on their signs).
// A pixel that is NaN or infinite (a dead or hot pixel, a masked border) is missing data: every sum
// runs over the finite pixels only, and pixels says how many there were.
// errors are standard uncertainties that hold for camera noise correlated between pixels as well as
// for independent noise: the sandwich (J'J)^-1 (J' S J) (J'J)^-1 at the result, with S the noise's
// covariance as the residual shows it (core/noise.h: the residual's variance in each band of a
// separable wavelet basis, one octave of scale along each axis). For white noise they are about the
// former sqrt(diag(s^2 (J'J)^-1)), s^2 = RSS / (pixels - parameters) = variance
// (the free ones: 5 for an opaque fit with 6 values, whose a is -4 c and its error 4 c's); where
// the noise has stripes or smooth structure, larger (or smaller) for just the parameters it moves.
// Measured by python/bench/bench_fit_quality.py --part noise (1 + g, 64 x 64, 6 parameters, noise 3
// % of A, 1000 fits a kind), the spread of (fit - truth) / error for x, y, z, r, before -> now:
//   white noise                                  0.92-1.07 -> 0.93-1.08
//   an offset per column (or row) of half that   up to 1.6 near, 2.7 far -> 0.91-1.04
//   the noise blurred by a Gaussian of 1 pixel   2.9-3.7 -> 1.15-1.40
//   a background off by a smooth 8-pixel gain    2.3-5.4 near, 6-10 far -> 0.96-1.14 (near x, y,
//                                                z), 2.2 (near r), 2.1-3.2 far
// Structure of the region's own scale is seen in one region only in part: there the errors are
// still too small, if far less so. A residual the model does not explain (a neighbour's rings)
// counts as noise too. The values do not depend on the errors; the errors cost one more evaluation
// of the model and its derivatives (about half of it) and the transforms, measured by
// bench/fit_bench.cpp (BM_NoiseErrorsCost, 64 x 64 and 128 x 128) at 25-38 % of a fit's time from
// the batches' starts (6-10 evaluations), 38-41 % for a fit started near its result (6 or 7).
// For a failed fit the values are NaN (or the last values reached, for kFitFailedSingular, with NaN
// errors and the variance). A result whose values, variance or errors are not finite is never
// reported as converged.
struct FitResult {
  double params[kFitMaxParams]; // x, y, z, r[, a, c]
  double errors[kFitMaxParams];
  double variance; // s^2
  int32_t iterations;
  int32_t evaluations; // the solver's model evaluations (each with its Jacobian; the errors'
                       // one more is not counted)
  int32_t status;      // a FitStatus
  int64_t pixels;      // finite pixels the fit used (0 where it failed before counting them)
};

// Work storage of one thread: the table set and the blocks a fit needs (the region's image and
// its four derivative columns), kept between fits and grown when a larger region comes. Null
// when it cannot be allocated. Beyond it, a fit allocates only Eigen's few vectors of at most
// 7 x 6 doubles per step, which would end the process only where malloc cannot give that much.
struct FitWorkspace;
FitWorkspace *make_fit_workspace();
void free_fit_workspace(FitWorkspace *ws);

// Fits region k of regions from start (nparams = 4 or 6 values) on the calling thread, with the
// workspace's tables (compute_model_jacobian runs on one thread; the caller's OpenMP thread count
// is restored on return). The result depends only on the region, the start and the geometry.
void fit_region(const FitRegions &regions, int32_t k, const double *start, int32_t nparams,
                FitResult *result, FitWorkspace *ws);

// Fits of regions of at least kFitTeamPixels pixels may spread their passes over the pixels (the
// interference model's sums and derivatives, and its model at the result) over a team of threads:
// one fit of a large region at a time, as a particle followed frame by frame from its last values
// needs it. The sums are then taken in blocks of the region's columns added in a fixed order, with
// a team or without, so the result is bit for bit the same for every team size (and the same as
// fit_region's without one, and as every row of fit_regions'). Smaller regions and opaque fits run
// on the calling thread alone. The bound is half of 128 x 128: such a region cut by a frame's edge
// (its particle near the edge) keeps its team. A pass of it (some 60 us on one thread) pays for the
// team's few microseconds; one of 64 x 64 (the default region of most depths) barely would.
constexpr int64_t kFitTeamPixels = 64 * 128;

// A team of OpenMP threads for such fits, one after another, started once for all of them.
struct FitTeam;

// Calls body(context, team) on the calling thread while the other threads of a team of up to
// nthreads wait for its fits' passes; team is null where there is none (nthreads <= 1, the serial
// flavour, or a call from inside a team). Starts no team of its own for anything else: body's other
// work stays on the calling thread.
void with_fit_team(int32_t nthreads, void (*body)(void *context, FitTeam *team), void *context);

// fit_region with the passes of a large region on team (null: the calling thread alone), called
// from the thread that with_fit_team called body on.
void fit_region(const FitRegions &regions, int32_t k, const double *start, int32_t nparams,
                FitResult *result, FitWorkspace *ws, FitTeam *team);

// fit_region with a team of up to nthreads started for this one fit of a large region.
void fit_region(const FitRegions &regions, int32_t k, const double *start, int32_t nparams,
                FitResult *result, FitWorkspace *ws, int32_t nthreads);

// Fits every region: region k from starts + k * nparams into results[k]. The regions are spread
// over nthreads OpenMP threads (at most; 1 on the serial flavour), each with its own workspace,
// each fit on one thread; every result is bit for bit what fit_region gives, for any thread count.
// Returns false when a workspace could not be allocated (those results carry
// kFitFailedAllocation).
bool fit_regions(const FitRegions &regions, const double *starts, int32_t nparams,
                 FitResult *results, int32_t nthreads);

// The search for a start: over kEstimateZNodes distances evenly spaced in 1/z over [zmin, zmax]
// (the pattern's phase, pi rho^2 / (lambda z), then changes by the same step from node to node,
// wherever the range lies) and, at each, kEstimateRNodes radii log-spaced over [rmin, rmax], the
// particle at (x, y), the amplitude and the offset that fit best solved in closed form at each
// node. At low noise the ridge of the sum explained is far narrower in 1/z than the nodes, so each
// r column's peak is interpolated by a parabola in 1/z, the best column's peak is refined by
// kEstimateRefinements rounds of a 3 x 3 pattern in 1/z and log r at halving steps, and a and c
// of the exact model there give start = {x, y, z, r, a, c}. Non-finite pixels are missing, as in
// fit_region. Returns false (start all NaN) for a non-finite centre, range, pix, lambda or N, no
// more than 6 finite pixels, ranges with min > max or z, r <= 0, a start that is not finite, a
// null workspace, or a table that could not be allocated. zmin = zmax (or rmin = rmax) searches
// one distance (radius). With regions.model kModelOpaque the search is the same (its amplitude
// takes either sign), and the start is its x, y, z, r with c its offset and a = -4 c; another
// model kind gives false. Cost: nearly the same wherever the range lies, 7 to 9 ms on one thread
// at 64 x 64 (python/bench/bench_fit_quality.py --part search).
constexpr int32_t kEstimateZNodes = 256;
constexpr int32_t kEstimateRNodes = 8;
constexpr int32_t kEstimateRefinements = 5; // rounds of the local pattern around the best node
struct EstimateRanges {
  double zmin, zmax, rmin, rmax;
};
bool estimate_start(const FitRegions &regions, int32_t k, double x, double y,
                    const EstimateRanges &ranges, double start[kFitMaxParams], FitWorkspace *ws);

// estimate_start for every region, centre k at centres[2k], centres[2k + 1], into starts + 6k,
// spread over nthreads threads like fit_regions; ok[k] (when not null) says which succeeded.
// Returns false when a workspace could not be allocated (those starts are NaN, ok[k] false).
bool estimate_starts(const FitRegions &regions, const double *centres, const EstimateRanges &ranges,
                     double *starts, bool *ok, int32_t nthreads);

} // namespace zerpina

#endif
