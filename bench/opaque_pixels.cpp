// How far the opaque model's pixel-integrated image (the sinc form, or its Gauss average of 2 x 2
// to 4 x 4 points where kappa w exceeds 0.05) lies from a 12 x 12 Gauss-Legendre average (three
// panels of four points a side) of its point-sampled image over each pixel, relative to the
// fringe amplitude: over the whole 64 x 64 image and over the pixels whose fringes are resolved
// (the fastest local phase, 2 a (rho + r), below pi per pixel). A plain program; run by hand.
#include "opaque.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace zerpina;

int main() {
  const double kPi = 3.141592653589793;
  const double gx[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                        0.8611363115940526};
  const double gw[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                        0.3478548451374538};
  const int n = 64;
  const double pix = 5.5, lambda = 0.532;
  std::printf("r_um fresnel z_um kappa_w error_resolved error_all\n");
  for (double r : {10.0, 25.0, 40.0}) {
    for (double fresnel : {0.005, 0.02, 0.1, 0.5, 1.0, 2.0}) {
      const ModelParams p{3.1, -7.4, r * r / (lambda * fresnel), r, pix, lambda, 1.0, n, n};
      std::vector<double> integrated(n * n), point(n * n), average(n * n, 0.0);
      compute_opaque_model(p, integrated.data());
      for (int panel_a = 0; panel_a < 3; ++panel_a) {
        for (int panel_b = 0; panel_b < 3; ++panel_b) {
          for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
              ModelParams q = p;
              q.N = 0.0;
              q.x = p.x - ((panel_a - 1.0) + 0.5 * gx[a]) * pix / 3.0;
              q.y = p.y - ((panel_b - 1.0) + 0.5 * gx[b]) * pix / 3.0;
              const double w = gw[a] * gw[b] / 36.0;
              compute_opaque_model(q, point.data());
              for (int k = 0; k < n * n; ++k) {
                average[k] += w * point[k];
              }
            }
          }
        }
      }
      const double scale = kPi / (lambda * p.z);
      double worst = 0.0, worst_all = 0.0, amp = 0.0;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const int k = i * n + j;
          const double dx = p.x - (j - n / 2) * pix, dy = p.y - (i - n / 2) * pix;
          const double rho = std::sqrt(dx * dx + dy * dy);
          const double d = std::fabs(integrated[k] - average[k]);
          if (2.0 * scale * (rho + r) * pix < kPi) {
            worst = std::fmax(worst, d);
          }
          worst_all = std::fmax(worst_all, d);
          amp = std::fmax(amp, std::fabs(average[k] - 1.0));
        }
      }
      std::printf("%g %g %.0f %.3f %.2e %.2e\n", r, fresnel, p.z, 2.0 * scale * r * pix,
                  worst / amp, worst_all / amp);
    }
  }
  return 0;
}
