// Sine, sinc and jinc generators and the J1 approximation, with every grouping fixed.
#include "generators.h"

#include <cmath>

#include "generators_inl.h"

namespace zerpina {

double gen::asymptotic_j1(double x) {
  const double y = 8.0 / x;
  const double z = y * y;
  const double phi = x - 2.356194491;
  // Two calls; the Windows flavour's flags keep the compiler from merging them.
  const double c = std::cos(phi);
  const double s_phi = std::sin(phi);
  const double s = std::sqrt(0.636619772 / x);
  const double P1 =
      (((-2.40337019e-07 * z + 2.457520174e-06) * z + -3.516396496e-05) * z + 0.00183105) * z + 1.0;
  const double Q1 =
      (((1.05787412e-07 * z + -8.8228987e-07) * z + 8.449199096e-06) * z + -0.0002002690873) * z +
      0.04687499995;
  return (P1 * c - Q1 * (y * s_phi)) * s;
}

double bessel_j1(double x) { return gen::bessel_j1(x); }
double sine_generator(double u) { return gen::sine(u); }
double sinc_generator(double u) { return gen::sinc(u); }
double jinc_generator(double u) { return gen::jinc(u); }

} // namespace zerpina
