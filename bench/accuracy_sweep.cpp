// Largest error of compute_model relative to A against the formula in long double, over a sweep
// of image sizes, distances and both modes; prints one CSV line per geometry. Large images are
// compared at a sample of pixels (the corners, the two axes, the diagonal and random ones).
// Usage: zerpina_accuracy_sweep [samples per image, default 20000]
#include "model.h"
#include "seams.h"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace zerpina;

namespace {

using L = long double;
const L kPi = 3.141592653589793238462643383279502884L;

// The model at pixel (row j, column i) with exact functions; the phase is reduced in long double.
L exact_pixel(const ModelParams &m, int64_t j, int64_t i) {
  const L lz = static_cast<L>(m.lambda) * m.z;
  const L A = kPi * m.r * m.r / lz, kj = 2 * kPi * m.r / lz, ks = kPi / lz;
  const L kc = kPi * m.N * m.pix / lz;
  const L p = 1.0 < m.N ? static_cast<L>(m.N) * m.pix : static_cast<L>(m.pix);
  const L x0 = std::floor(-static_cast<L>(m.rows) / 2) * p;
  const L y0 = std::floor(-static_cast<L>(m.cols) / 2) * p;
  const L dx = m.x - (x0 + j * p);
  const L dy = m.y - (y0 + i * p);
  const L rho2 = dx * dx + dy * dy;
  const L u = std::fabs(kj) * std::sqrt(rho2);
  L phase = ks * rho2;
  phase -= std::floor(phase / (2 * kPi)) * (2 * kPi);
  L v = A * (u == 0 ? 0.5L : std::cyl_bessel_j(1.0L, u) / u) * std::sin(phase);
  if (m.N != 0.0) {
    const L ux = std::fabs(kc * dx), uy = std::fabs(kc * dy);
    v *= (ux == 0 ? 1.0L : std::sin(ux) / ux) * (uy == 0 ? 1.0L : std::sin(uy) / uy);
  }
  return v;
}

} // namespace

int main(int argc, char **argv) {
  const int64_t samples = argc > 1 ? std::atoll(argv[1]) : 20000;
  std::printf("rows,cols,z_mm,N,jinc_range,jinc_spacing,max_err_rel_A,pixels_compared\n");
  std::mt19937_64 rng(20261223);
  for (int32_t n : {64, 512, 2048, 12000}) {
    for (double z_um : {500.0, 5e3, 5e4, 5e5, 1e6}) {
      for (double N : {0.0, 1.0}) {
        // A 25 um particle at 532 nm on 5.5 um pixels, a little off centre; lengths in um.
        const ModelParams m{3.3, -2.1, z_um, 25.0, 5.5, 0.532, N, n, n};
        std::vector<double> image(static_cast<std::size_t>(n) * n);
        if (!compute_model(m, image.data())) {
          std::fprintf(stderr, "tables could not be allocated\n");
          return 1;
        }
        const double range = module_tables().j1c.range;
        std::vector<std::pair<int64_t, int64_t>> where;
        const int64_t whole = static_cast<int64_t>(n) * n;
        if (whole <= samples) {
          for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < n; ++j) {
              where.emplace_back(j, i);
            }
          }
        } else {
          for (int64_t k = 0; k < n; k += std::max<int64_t>(1, n / 2000)) {
            where.emplace_back(k, k);     // the diagonal
            where.emplace_back(k, n / 2); // through the centre, both ways
            where.emplace_back(n / 2, k);
            where.emplace_back(k, n - 1); // the farthest column and row
            where.emplace_back(n - 1, k);
          }
          std::uniform_int_distribution<int64_t> pick(0, n - 1);
          while (static_cast<int64_t>(where.size()) < samples) {
            where.emplace_back(pick(rng), pick(rng));
          }
        }
        const L A = kPi * m.r * m.r / (static_cast<L>(m.lambda) * m.z);
        double worst = 0.0;
#pragma omp parallel for reduction(max : worst) schedule(dynamic, 256)
        for (std::size_t k = 0; k < where.size(); ++k) {
          const int64_t j = where[k].first, i = where[k].second;
          const L e =
              std::fabs(image[static_cast<std::size_t>(i * n + j)] - exact_pixel(m, j, i)) / A;
          worst = std::fmax(worst, static_cast<double>(e));
        }
        std::printf("%d,%d,%g,%g,%.4g,%.3g,%.3e,%zu\n", n, n, z_um / 1000.0, N, range,
                    range / 131072.0, worst, where.size());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
