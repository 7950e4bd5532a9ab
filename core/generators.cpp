// Sine, sinc and jinc generators and the J1 approximation, with every grouping fixed.
#include "generators.h"

#include <cmath>

double bessel_j1(double x) {
  if (x < 8.0) {
    const double w = x * x;
    const double P =
        ((((-30.16036606 * w + 15704.4826) * w + -2972611.439) * w + 242396853.1) * w +
         -7895059235.0) * w + 72362614232.0;
    const double numerator = P * x;
    const double Q =
        w * ((((w + 376.9991397) * w + 99447.43394) * w + 18583304.74) * w + 2300535178.0) +
        144725228442.0;
    return numerator / Q;
  }
  const double y = 8.0 / x;
  const double z = y * y;
  const double phi = x - 2.356194491;
  // Two calls in both flavours; the compiler may merge them into one sincos where it can.
  const double c = std::cos(phi);
  const double s_phi = std::sin(phi);
  const double s = std::sqrt(0.636619772 / x);
  const double P1 =
      (((-2.40337019e-07 * z + 2.457520174e-06) * z + -3.516396496e-05) * z + 0.00183105) * z +
      1.0;
  const double Q1 =
      (((1.05787412e-07 * z + -8.8228987e-07) * z + 8.449199096e-06) * z + -0.0002002690873) * z +
      0.04687499995;
  return (P1 * c - Q1 * (y * s_phi)) * s;
}

double sine_generator(double u) { return std::sin(u); }

#if ZERPINA_FLAVOUR_WINDOWS
// A NaN argument fails the special-value test and goes through the formula.
double sinc_generator(double u) {
  if (std::fabs(u) < 1e-12) {
    return 1.0;
  }
  return std::sin(u) / u;
}

double jinc_generator(double u) {
  if (u < 1e-12) {
    return 0.5;
  }
  return bessel_j1(u) / u;
}
#else
// Only a passing test takes the formula, so a NaN argument gives the special value.
double sinc_generator(double u) {
  if (std::fabs(u) >= 1e-12) {
    return std::sin(u) / u;
  }
  return 1.0;
}

double jinc_generator(double u) {
  if (u >= 1e-12) {
    return bessel_j1(u) / u;
  }
  return 0.5;
}
#endif
