// Uncertainties of a least-squares fit over an image region whose noise may be correlated from
// pixel to pixel (stripes, smooth structure, blur), for every fit engine (not installed).
#ifndef ZERPINA_CORE_NOISE_H
#define ZERPINA_CORE_NOISE_H

#include <cstdint>

namespace zerpina {

// The covariance is the sandwich (J'J)^-1 (J' S J) (J'J)^-1, where S is the noise's covariance
// as the residual shows it. Both J and the residual are taken into a separable orthonormal wavelet
// basis (a transform along the rows, then along the columns: at the first level, pair sums and
// differences; beyond it, Daubechies' four-tap filters, periodic over each level's even part,
// whose second vanishing moment leaves the coefficients of smooth structure far nearer
// independent). Its bands (one octave of scale along each axis; an axis's last level is its
// weighted sums) hold noise of one variance each for white noise and for stripes along rows or
// columns (each stripe is one coefficient of the band of that axis's sums), and to within an
// octave for smooth fields. S is taken diagonal there: each band's variance is the residual's
// squares in it over its degrees of freedom (its coefficients less the leverage that the fit's
// parameters take from it). The finest bands along either axis (three quarters of the
// coefficients; smooth structure leaves little in them) share one variance, but for the two bands
// of stripes (an axis's sums differenced once along the other), so that only the region reduced
// 2 x 2 and its sums along rows and columns are transformed. A band of fewer than kNoiseMinDof
// degrees of freedom is pooled with a neighbour band (one level away, of most degrees; an axis's
// sums only with sums), so that no variance rests on a handful of coefficients. For white noise
// this is s^2 (J'J)^-1 to within the noise of the bands' estimates.
constexpr double kNoiseMinDof = 16.0;

// Work storage of one thread, kept between calls and grown when a larger region or more
// parameters come.
struct NoiseWork {
  double *block = nullptr;
  int64_t capacity = 0; // doubles
  int32_t *pools = nullptr;
  int64_t pool_capacity = 0; // int32_t

  NoiseWork() = default;
  ~NoiseWork();
  NoiseWork(const NoiseWork &) = delete;
  NoiseWork &operator=(const NoiseWork &) = delete;

  // Room for a fit of nparams parameters over rows x cols (teamed: with each image's own scratch,
  // for correlated_errors on a team); false (nothing kept) when it cannot be had or the sizes are
  // absurd.
  bool reserve(int32_t nparams, int32_t rows, int32_t cols, bool teamed = false);
};

// A region at a fit's result. When normal is given, it must be J'J of these columns over the
// used pixels (to within rounding, as a fit's normal equations hold it).
struct NoiseRegion {
  const double *data;    // rows x cols, column-major; read only where present (all when null)
  const double *model;   // the fitted model at the result, the same layout
  const double *jac;     // nparams blocks of rows * cols: the model's derivative in each free
                         // parameter, block k at jac + k * rows * cols
  const double *present; // null when every pixel was used, else 1 at a used pixel, 0 at a missing
  const double *normal;  // J'J over the used pixels (nparams x nparams), or null: summed here
  int32_t nparams;       // 1 to 6
  int32_t rows, cols;
};

// The covariance of the fitted parameters (nparams x nparams, column-major, when covariance is not
// null) and their standard uncertainties (errors, nparams values). False, with errors NaN, when
// the sizes are bad, there are no more used pixels than parameters, J'J is singular, a value is not
// finite or work's storage cannot be had. With a fit's team (fit.h), the images' transforms are
// spread over it, each in storage of its own: the same bits as without.
struct FitTeam;
bool correlated_errors(const NoiseRegion &region, NoiseWork &work, double *errors,
                       double *covariance, FitTeam *team = nullptr);

} // namespace zerpina

#endif
