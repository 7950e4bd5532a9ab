// Computes a small image and its derivatives through the installed headers and library, and
// checks the image against the model's formula evaluated here and the version against the
// package's.
#include <zerpina/fit.h>
#include <zerpina/jacobian.h>
#include <zerpina/model.h>
#include <zerpina/opaque.h>
#include <zerpina/version.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

// The build gives the version that find_package or pkg-config reported.
#ifndef ZERPINA_PACKAGE_VERSION
#error "build with -DZERPINA_PACKAGE_VERSION=\"<the package's version>\""
#endif

// A user's own global names of the library's spelling: they clash with any the library leaves
// outside its namespace.
using ModelParams = void;
using ModelTables = void;
using LookupTable = void;
using JacobianTables = void;
using FitResult = void;
extern int compute_model;
extern int compute_model_jacobian;
extern int compute_opaque_model;

int main() {
  char header_version[64];
  std::snprintf(header_version, sizeof header_version, "%d.%d.%d", ZERPINA_VERSION_MAJOR,
                ZERPINA_VERSION_MINOR, ZERPINA_VERSION_PATCH);
  if (std::strcmp(header_version, ZERPINA_PACKAGE_VERSION) != 0) {
    std::fprintf(stderr, "zerpina/version.h says %s, the package %s\n", header_version,
                 ZERPINA_PACKAGE_VERSION);
    return 1;
  }

  zerpina::ModelParams p{};
  p.x = 3e-6;
  p.y = -7e-6;
  p.z = 50e-3;
  p.r = 25e-6;
  p.pix = 5.5e-6;
  p.lambda = 532e-9;
  p.N = 0; // point-sampled: A * jinc(kj*rho) * sin(ks*rho^2)
  p.rows = 24;
  p.cols = 20;
  const std::size_t n = static_cast<std::size_t>(p.rows) * p.cols;

  std::vector<double> image(n);
  if (!zerpina::compute_model(p, image.data())) {
    std::fprintf(stderr, "compute_model failed\n");
    return 1;
  }
  std::vector<double> g(n), jac(4 * n);
  zerpina::JacobianTables tables;
  if (!zerpina::compute_model_jacobian(p, g.data(), jac.data(), tables)) {
    std::fprintf(stderr, "compute_model_jacobian failed\n");
    return 1;
  }
  if (std::memcmp(g.data(), image.data(), n * sizeof(double)) != 0) {
    std::fprintf(stderr, "the image of compute_model_jacobian differs from compute_model's\n");
    return 1;
  }

  const double pi = 3.141592653589793;
  const double lz = p.lambda * p.z;
  const double a = pi * p.r * p.r / lz, kj = 2 * pi * p.r / lz, ks = pi / lz;
  const double x0 = std::floor(-p.rows / 2.0) * p.pix, y0 = std::floor(-p.cols / 2.0) * p.pix;
  double worst = 0, largest = 0;
  for (int i = 0; i < p.cols; ++i) {
    for (int j = 0; j < p.rows; ++j) {
      const double dx = x0 + j * p.pix - p.x, dy = y0 + i * p.pix - p.y;
      const double rho2 = dx * dx + dy * dy, u = kj * std::sqrt(rho2);
      const double jinc = u == 0 ? 0.5 : std::cyl_bessel_j(1.0, u) / u;
      const double want = a * jinc * std::sin(ks * rho2);
      const double got = image[static_cast<std::size_t>(i) * p.rows + j];
      if (!std::isfinite(got)) {
        std::fprintf(stderr, "pixel (%d, %d) is %g\n", j, i, got);
        return 1;
      }
      worst = std::fmax(worst, std::fabs(got - want));
      largest = std::fmax(largest, std::fabs(got));
    }
  }
  // The tables' interpolation error is about 1e-9 of A for an image this size.
  if (worst > 1e-7 * a || largest < 0.1 * a) {
    std::fprintf(stderr, "image: error %g of A against the formula, largest value %g of A\n",
                 worst / a, largest / a);
    return 1;
  }
  for (int k = 0; k < 4; ++k) {
    double column_max = 0;
    for (std::size_t e = 0; e < n; ++e) {
      const double d = jac[k * n + e];
      if (!std::isfinite(d)) {
        std::fprintf(stderr, "derivative %d of element %zu is %g\n", k, e, d);
        return 1;
      }
      column_max = std::fmax(column_max, std::fabs(d));
    }
    if (column_max == 0) {
      std::fprintf(stderr, "derivative %d is zero everywhere\n", k);
      return 1;
    }
  }
  // The opaque disc's image: near 1 - 4 g this far from the sensor (Fresnel number 0.02).
  std::vector<double> opaque(n);
  zerpina::OpaqueTables opaque_tables;
  if (!zerpina::compute_opaque_model(p, opaque.data(), opaque_tables)) {
    std::fprintf(stderr, "compute_opaque_model failed\n");
    return 1;
  }
  for (std::size_t e = 0; e < n; ++e) {
    if (!(std::fabs(opaque[e] - (1.0 - 4.0 * image[e])) <= 0.1 * a)) {
      std::fprintf(stderr, "opaque element %zu is %g, 1 - 4 g is %g\n", e, opaque[e],
                   1.0 - 4.0 * image[e]);
      return 1;
    }
  }
  std::printf("zerpina %s consumer: %zu pixels within %.1e of A of the formula, 4 derivatives\n",
              header_version, n, worst / a);
  return 0;
}
