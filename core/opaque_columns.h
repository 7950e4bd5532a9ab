// The opaque image's column kernels and what they read: the evaluation's inputs, the sine nodes'
// scale, and the entry that runs the image, its derivatives or its field over every column (not
// installed).
#ifndef ZERPINA_CORE_OPAQUE_COLUMNS_H
#define ZERPINA_CORE_OPAQUE_COLUMNS_H

#include "opaque_profile.h"

#include <cstdint>

namespace zerpina {
namespace opaque_parts {

constexpr double kPi = 3.141592653589793;
// Sine and cosine at the nodes of one period (see opaque_columns.cpp).
constexpr int32_t kSineCount = 1024;
constexpr double kSineScale = static_cast<double>(kSineCount) / (2.0 * kPi);

// Everything the column loop reads.
struct Evaluation {
  double xr, yr, p;
  double A, a, kappa;                      // a = pi / |lambda z|, kappa = 2 a |r|: u = kappa rho
  double kc2;                              // (pi |N pix| / |lambda z|)^2
  double two_a, inv_z, two_ar, two_a_sign; // 2 a, 1 / z, 2 a r, 2 a sign(r)
  double sine_pos;                         // kSineScale * a
  double profile_pos;                      // kappa * kProfileScale
  double profile_k0;                       // node of interval 0
  int32_t profile_last;
  Cx e; // e^{iA}
  int32_t rows, cols;
  int64_t n;
  const double *profile;
  const double *row_c, *row_t, *col_c, *col_t;
  const double *bre, *bim; // the other particles' field B (Beside): I + 2 Re(conj(B) U)
  double h2, shift;        // Radial: the sample at sqrt(rho^2 + h2) + shift
  double w2, eps2, tau;    // Radial3: the window squared, the direction's blur, the node (-1, 0, 1)
  double extra;            // how far beyond a pixel's rho its samples lie
  double *out;
  double *jac;
};

// Every column of the image (with derivatives, its derivatives too; with radial 2 or 3, the
// samples of that radial rule, see opaque.cpp). With field, the field U (real part into out,
// imaginary into jac) in place of the image.
void evaluate(const Evaluation &e, bool integrated, bool derivatives, bool table,
              bool field = false, int radial = 0);

} // namespace opaque_parts
} // namespace zerpina

#endif
