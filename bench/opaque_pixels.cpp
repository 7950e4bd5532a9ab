// How far the opaque model's pixel-integrated image (sinc factors on the cross term, |U|^2 at the
// pixel centre) lies from an 8 x 8 Gauss-Legendre average of its point-sampled image over each
// pixel, relative to the fringe amplitude: over the whole 64 x 64 image and over the pixels
// whose fringes are resolved (the fastest local phase, 2 a (rho + r), below pi per pixel).
// A plain program; run by hand.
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
  std::printf("r_um fresnel z_um kappa_pix resolved_px error_resolved error_all\n");
  for (double r : {10.0, 25.0, 40.0}) {
    for (double fresnel : {0.005, 0.02, 0.1, 0.5, 1.0, 2.0}) {
      const ModelParams p{3.1, -7.4, r * r / (lambda * fresnel), r, pix, lambda, 1.0, n, n};
      std::vector<double> integrated(n * n), point(n * n), average(n * n, 0.0);
      compute_opaque_model(p, integrated.data());
      // Two 4-point panels along each axis of the pixel.
      for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
          ModelParams q = p;
          q.N = 0.0;
          q.x = p.x - 0.25 * ((a < 4 ? -1.0 : 1.0) + gx[a % 4]) * pix;
          q.y = p.y - 0.25 * ((b < 4 ? -1.0 : 1.0) + gx[b % 4]) * pix;
          const double w = 0.0625 * gw[a % 4] * gw[b % 4];
          compute_opaque_model(q, point.data());
          for (int k = 0; k < n * n; ++k) {
            average[k] += w * point[k];
          }
        }
      }
      const double scale = kPi / (lambda * p.z);
      double worst = 0.0, worst_all = 0.0, amp = 0.0;
      int resolved_count = 0;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const int k = i * n + j;
          const double dx = p.x - (j - n / 2) * pix, dy = p.y - (i - n / 2) * pix;
          const double rho = std::sqrt(dx * dx + dy * dy);
          const double d = std::fabs(integrated[k] - average[k]);
          if (2.0 * scale * (rho + r) * pix < kPi) {
            worst = std::fmax(worst, d);
            ++resolved_count;
          }
          worst_all = std::fmax(worst_all, d);
          amp = std::fmax(amp, std::fabs(average[k] - 1.0));
        }
      }
      std::printf("%g %g %.0f %.3f %d %.2e %.2e\n", r, fresnel, p.z, 2.0 * scale * r * pix,
                  resolved_count, worst / amp, worst_all / amp);
    }
  }
  return 0;
}
