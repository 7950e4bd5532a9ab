// The depth search's pieces: the matched filter's templates over a grid of depths, the 2-D real
// transforms that correlate them with the residual, and the peaks of its map (not installed).
#ifndef ZERPINA_CORE_DEPTH_SEARCH_H
#define ZERPINA_CORE_DEPTH_SEARCH_H

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "many_models.h"
#include "teams.h"

// The FFT is Eigen's (kissfft backend, BSD); it never starts threads of its own.
#define EIGEN_DONT_PARALLELIZE
#define EIGEN_NO_IO
#include <unsupported/Eigen/FFT>

namespace zerpina {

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
constexpr int32_t kGather = 8; // columns of a spectrum gathered at once for the inverse rows

struct Detector;

// Smallest n >= v that is a multiple of 4 (kissfft's fast real transform) with no prime factor
// above 5.
int64_t fft_size(int64_t v);

// The median of n > 0 values (reordered).
double median_of(double *v, int64_t n);

// Robust noise of the finite values of v (n of them): 1.4826 times the median absolute deviation,
// over at most 2^18 of them taken at a fixed stride. sample holds room for that many.
double robust_noise(const double *v, int64_t n, double *sample);

// A value rounded to the nearest integer and clamped to [lo, hi] without undefined conversions.
inline int64_t clamp_round(double v, int64_t lo, int64_t hi) {
  if (!(v >= static_cast<double>(lo))) {
    return lo; // NaN too
  }
  if (v >= static_cast<double>(hi)) {
    return hi;
  }
  return static_cast<int64_t>(std::floor(v + 0.5));
}

using Fft = Eigen::FFT<double>;

inline Fft make_fft() {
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
              FftScratch &s);

// Column pass, forward or inverse, of frequency row k in place.
void column_pass(const Plan &plan, Complex *spectrum, int32_t k, bool inverse, FftScratch &s);

// The matched filter's templates: node k's model at pitch b p, cut to a disc of R search pixels,
// its mean removed, unit norm, mirrored into the transform's wrap-around layout; stored as its
// (real) spectrum divided by mr mc, so the inverse needs no scaling.
bool template_spectrum(const Plan &plan, double z, double r, double pb, double lambda, int32_t R,
                       double *out, FftScratch &s, ModelScratch &ms);

// A peak of the search map.
struct Peak {
  double snr;
  int32_t j, i; // search pixel (row, column)
  int32_t node;
};

// Every node's template spectrum into d.spectra, one node per job (pb the search's pitch).
bool make_templates(Detector &d, Threads threads, double pb);

// d.best and d.best_node: at each search pixel the largest magnitude of d.binned's correlation
// with the nodes' templates, and its node. False when memory could not be had.
bool correlate(Detector &d, Threads threads);

// The local maxima of d.best at or above the threshold times noise_b, the strongest first, into
// peaks (count of them). False when memory could not be had.
bool find_peaks(const Detector &d, double noise_b, Block<Peak> &peaks, int32_t *count);

// A peak's centre in the frame's geometry, between search pixels where the map's curvature
// places it.
void peak_centre(const Detector &d, const Peak &pk, double *x, double *y);

} // namespace zerpina

#endif
