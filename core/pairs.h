// Two opaque particles one in front of the other, fitted together: the joint fit of both and the
// detector's trial of a particle found as two (not installed).
#ifndef ZERPINA_CORE_PAIRS_H
#define ZERPINA_CORE_PAIRS_H

#include <cstdint>

#include "detector.h"

namespace zerpina {

// A region and what the pair is fitted beside: data (rows x cols, column-major, on
// compute_model's grid for that size; a non-finite pixel is missing) and the field B of the
// other particles there (field_re, field_im, in units of the background; both null: none).
struct PairRegion {
  const double *data;
  int32_t rows, cols;
  double pix, lambda, N;
  const double *field_re = nullptr;
  const double *field_im = nullptr;
};

// The joint fit's storage: the two fields, the fields each is fitted beside, their images and
// derivatives, kept between fits.
struct PairScratch {
  Block<double> block;
  int64_t capacity = 0;
  OpaqueTables tables;
  bool reserve(int64_t pixels) {
    if (pixels <= capacity) {
      return true;
    }
    capacity = 0;
    if (!block.allocate(18 * pixels)) {
      return false;
    }
    capacity = pixels;
    return true;
  }
};

// Values of a pair: x, y, z, r of the first, of the second, and the offset c they share.
constexpr int32_t kPairValues = 9;

struct PairFit {
  double q[kPairValues];
  double errors[kPairValues]; // white-noise uncertainties, sqrt(diag(s^2 (J'J)^-1))
  double ss;                  // the sum of squares at q
  double variance;            // ss / (pixels - 9)
  int64_t pixels;             // finite pixels
  int32_t iterations;
  bool ok;
};

// The pair's model c (|1 - U1 - U2|^2 + 2 Re(conj(B) (U1 + U2))), the part of c |1 - U1 - U2 - B|^2
// that depends on the pair (U_k the field of disc k, I = |1 - U|^2 its image), fitted to the
// region by Levenberg-Marquardt in all 9 values at once from start (z and r reported as
// magnitudes). With two false (the second particle left out) only the sum of squares at start
// is computed. ok false when a block could not be had, the start is not finite or no more
// than 9 pixels are finite.
bool fit_pair(const PairRegion &region, const double *start, bool two, PairFit *out,
              PairScratch &s);

// A residual peak within kDuplicatePixels of a particle found: a cue that the particle may be
// two, one in front of the other (its fit a blend of both, at a depth between theirs).
struct PairCue {
  int32_t k;    // the particle
  double snr;   // the peak's
  int32_t node; // the peak's depth node
  double x, y;  // the peak's centre
};

// Each particle with a cue (the strongest if several) and not yet tried (d.paired[k] 0) is tried
// as two: with the particle found beside it at another depth (if one is), the pair they make
// fitted jointly anew; else the particle beside a start at the peak's depth. And one disc at the
// depth of the peak the particle was found at beside starts over the whole depth range, the
// other beyond the particle from that peak (a blend's fit stands between the two). Where the
// best joint fit (both to be reported, apart in depth, within kDuplicatePixels of the particle)
// leaves at most half of what the one particle (or the pair it had) left, and the one's more
// explained stands above a candidate's bar, the two replace it (and its neighbour). A particle
// that leaves less than twice the noise is not tried. Each is tried once, again when a particle
// is added beside it. False when memory could not be had; *changed says whether a particle was
// added or moved.
bool try_pairs(Detector &d, Threads threads, const PairCue *cues, int32_t ncues, bool *changed);

} // namespace zerpina

#endif
