// The generators inline, so that an evaluation that computes entries on demand keeps them in
// registers; generators.cpp gives them their out-of-line names.
#ifndef ZERPINA_CORE_GENERATORS_INL_H
#define ZERPINA_CORE_GENERATORS_INL_H

#include <cmath>

namespace zerpina {

namespace gen {

inline double rational_j1(double x) {
  const double w = x * x;
  const double P = ((((-30.16036606 * w + 15704.4826) * w + -2972611.439) * w + 242396853.1) * w +
                    -7895059235.0) *
                       w +
                   72362614232.0;
  const double numerator = P * x;
  const double Q =
      w * ((((w + 376.9991397) * w + 99447.43394) * w + 18583304.74) * w + 2300535178.0) +
      144725228442.0;
  return numerator / Q;
}

// Out of line: the asymptotic form is the rare, costly branch.
double asymptotic_j1(double x);

inline double bessel_j1(double x) { return x < 8.0 ? rational_j1(x) : asymptotic_j1(x); }

inline double sine(double u) { return std::sin(u); }

#if ZERPINA_FLAVOUR_WINDOWS
// A NaN argument fails the special-value test and goes through the formula.
inline double sinc(double u) { return std::fabs(u) < 1e-12 ? 1.0 : std::sin(u) / u; }
inline double jinc(double u) { return u < 1e-12 ? 0.5 : bessel_j1(u) / u; }
#else
// Only a passing test takes the formula, so a NaN argument gives the special value.
inline double sinc(double u) { return std::fabs(u) >= 1e-12 ? std::sin(u) / u : 1.0; }
inline double jinc(double u) { return u >= 1e-12 ? bessel_j1(u) / u : 0.5; }
#endif

} // namespace gen

} // namespace zerpina

#endif
