// The cosine and the sine of one argument, which an optimising compiler merges into one sincos.
#include <cmath>

double sin_cos_probe(double phi, double *s) {
  *s = std::sin(phi);
  return std::cos(phi);
}
