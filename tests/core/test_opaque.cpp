// The opaque model: its image against a direct long-double quadrature of the Fresnel integral over
// the disc, its far-field limit, its derivatives, fits and starts of it, model_many with it, odd
// inputs, and a second call that allocates nothing.
#include "detect.h"
#include "fit.h"
#include "lookup_table.h"
#include "model.h"
#include "opaque.h"
#include "seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace zerpina;

namespace {

using L = long double;
using CL = std::complex<L>;
const L kPiL = 3.141592653589793238462643383279502884L;

// Gauss-Legendre nodes and weights on [0, 1], in long double.
struct Gauss {
  std::vector<L> x, w;
};

Gauss gauss_legendre(int n) {
  Gauss g;
  for (int i = 0; i < n; ++i) {
    L t = std::cos(kPiL * (i + 0.75L) / (n + 0.5L));
    L dp = 0;
    for (int it = 0; it < 100; ++it) {
      L p0 = 1, p1 = t;
      for (int k = 2; k <= n; ++k) {
        const L p2 = ((2 * k - 1) * t * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (t * p1 - p0) / (t * t - 1);
      const L step = p1 / dp;
      t -= step;
      if (std::fabs(step) < 1e-19L) {
        break;
      }
    }
    g.x.push_back((1 - t) / 2);
    g.w.push_back(1 / ((1 - t * t) * dp * dp));
  }
  return g;
}

// U at a point at distance R from the disc's axis: (1 / (i lambda z)) times the integral over the
// disc of exp(i a |X - x'|^2), a = pi / (lambda z), by Gauss-Legendre in the radius and the
// trapezoid rule (exponentially accurate for a periodic integrand) in the angle. No Bessel
// function, no series: nothing the core's profile uses.
CL disc_field(L R, L r, L a) {
  const L b = 2 * a * R * r; // the angle's phase spread at the rim
  const int n_theta = 2 * static_cast<int>(b) + 64;
  const int n_rad = static_cast<int>(a * r * r / 2 + b / 2) + 48;
  const Gauss g = gauss_legendre(n_rad);
  CL sum = 0;
  for (int i = 0; i < n_rad; ++i) {
    const L rp = r * g.x[i];
    CL ring = 0;
    for (int k = 0; k < n_theta; ++k) {
      const L th = 2 * kPiL * k / n_theta;
      const L d2 = R * R - 2 * R * rp * std::cos(th) + rp * rp;
      ring += CL(std::cos(a * d2), std::sin(a * d2));
    }
    sum += g.w[i] * r * rp * ring * (2 * kPiL / n_theta);
  }
  return sum * (a / kPiL) / CL(0, 1);
}

L sinc_l(L v) { return std::fabs(v) < 1e-12L ? 1 : std::sin(v) / v; }

ModelParams disc(double fresnel, double N, int n = 64) {
  ModelParams p;
  p.x = 3.1;
  p.y = -7.4;
  p.r = 25.0;
  p.lambda = 0.532;
  p.z = p.r * p.r / (p.lambda * fresnel);
  p.pix = 5.5;
  p.N = N;
  p.rows = n;
  p.cols = n;
  return p;
}

// The parameters a derivative is taken in (x, y, z, r), and the central-difference step of each:
// a phase change of about 1e-4 at rho from the centre.
double ModelParams::*const kFields[4] = {&ModelParams::x, &ModelParams::y, &ModelParams::z,
                                         &ModelParams::r};
std::array<double, 4> central_steps(const ModelParams &p, double rho) {
  const double a = 3.141592653589793 / (p.lambda * p.z);
  const double freq = 2.0 * a * rho + 2.0 * a * p.r; // rad per length, at most
  return {1e-4 / freq, 1e-4 / freq, 1e-4 * p.z / (a * rho * rho + 1.0),
          1e-4 * p.r / (2.0 * a * p.r * rho + a * p.r * p.r + 1.0)};
}

double grid(const ModelParams &p, int k, int count) {
  const double pitch = 1.0 < p.N ? p.N * p.pix : p.pix;
  return std::floor(-static_cast<double>(count) * 0.5) * pitch + static_cast<double>(k) * pitch;
}

// U from the quadrature at the point offset (ox, oy) from pixel (j, i)'s centre.
CL reference_field(const ModelParams &p, int j, int i, L ox = 0, L oy = 0) {
  const L dx = static_cast<L>(p.x) - grid(p, j, p.rows) - ox;
  const L dy = static_cast<L>(p.y) - grid(p, i, p.cols) - oy;
  const L a = kPiL / (static_cast<L>(p.lambda) * p.z);
  return disc_field(std::sqrt(dx * dx + dy * dy), p.r, a);
}

// The reference at pixel (j, i) with U its centre's field: the exact |1 - U|^2, or with N != 0
// and kappa w <= 0.2 (w = |N| pix) the cross term times the sincs of the linearised chirp and
// |U|^2 at the pixel centre.
L reference_pixel(const ModelParams &p, int j, int i, CL U) {
  L w = 1;
  if (p.N != 0.0) {
    const L dx = static_cast<L>(p.x) - grid(p, j, p.rows);
    const L dy = static_cast<L>(p.y) - grid(p, i, p.cols);
    const L kc = kPiL / (static_cast<L>(p.lambda) * p.z) * std::fabs(p.N) * p.pix;
    w = sinc_l(kc * dx) * sinc_l(kc * dy);
  }
  return 1 - 2 * U.real() * w + std::norm(U);
}

// Above kappa w = 0.2 the pixel-integrated image is the radial rule's two samples up to 0.7
// (G = 2, radial_pixel), its three up to 1.5 (radial3_pixel), then the G x G Gauss-Legendre
// average of the exact point image over the window: G = 3 up to 2, else 4.
int gauss_points(const ModelParams &p) {
  const double kw =
      2.0 * 3.141592653589793 * std::fabs(p.r) * std::fabs(p.N * p.pix) / (p.lambda * p.z);
  return p.N == 0.0 || kw <= 0.2 ? 1 : kw <= 0.7 ? 2 : kw <= 2.0 ? 3 : 4;
}

L averaged_pixel(const ModelParams &p, int j, int i, int g) {
  const Gauss rule = gauss_legendre(g);
  const L w = std::fabs(p.N) * p.pix;
  L sum = 0;
  for (int a = 0; a < g; ++a) {
    for (int b = 0; b < g; ++b) {
      const CL U = reference_field(p, j, i, (rule.x[a] - 0.5L) * w, (rule.x[b] - 0.5L) * w);
      sum += rule.w[a] * rule.w[b] * (1 - 2 * U.real() + std::norm(U));
    }
  }
  return sum;
}

// With G = 2 the radial rule: the mean of the exact point image at rho_s = sqrt(rho^2 + h^2) +- h
// (h = w / sqrt 12) along the pixel's direction.
L radial_pixel(const ModelParams &p, int j, int i) {
  const L dx = static_cast<L>(p.x) - grid(p, j, p.rows);
  const L dy = static_cast<L>(p.y) - grid(p, i, p.cols);
  const L rho = std::sqrt(dx * dx + dy * dy);
  const L h = static_cast<L>(std::fabs(p.N) * p.pix) / std::sqrt(L(12));
  const L q = std::sqrt(rho * rho + h * h);
  L sum = 0;
  for (const L rs : {q + h, q - h}) {
    const L f = rho > 0 ? 1 - rs / rho : 0; // at the centre: rs along x
    const CL U =
        rho > 0 ? reference_field(p, j, i, dx * f, dy * f) : reference_field(p, j, i, dx - rs, dy);
    sum += (1 - 2 * U.real() + std::norm(U)) / 2;
  }
  return sum;
}

// Up to kappa w = 1.5 (G = 3) the three-point radial rule: nodes rho +- t, rho with weights
// alpha, 1 - 2 alpha (t^2 = w^2 (0.15 + 0.2 g), alpha = 1 / (3.6 + 4.8 g), g = dx^2 dy^2 /
// (rho^2 + w^2)^2), each at sqrt(node^2 + w^2 / 12) along the pixel's direction.
L radial3_pixel(const ModelParams &p, int j, int i) {
  const L dx = static_cast<L>(p.x) - grid(p, j, p.rows);
  const L dy = static_cast<L>(p.y) - grid(p, i, p.cols);
  const L rho = std::sqrt(dx * dx + dy * dy);
  const L w = static_cast<L>(std::fabs(p.N) * p.pix);
  const L den = rho * rho + w * w;
  const L g = dx * dx * dy * dy / (den * den);
  const L t = w * std::sqrt(L(0.15) + L(0.2) * g);
  const L alpha = 1 / (L(3.6) + L(4.8) * g);
  L sum = 0;
  for (int node = -1; node <= 1; ++node) {
    const L rs = std::sqrt((rho + node * t) * (rho + node * t) + w * w / 12);
    const CL U = rho > 0 ? reference_field(p, j, i, dx * (1 - rs / rho), dy * (1 - rs / rho))
                         : reference_field(p, j, i, dx - rs, dy);
    sum += (node == 0 ? 1 - 2 * alpha : alpha) * (1 - 2 * U.real() + std::norm(U));
  }
  return sum;
}

std::vector<double> image(const ModelParams &p) {
  std::vector<double> out(static_cast<std::size_t>(p.rows) * p.cols, -7.0);
  EXPECT_TRUE(compute_opaque_model(p, out.data()));
  return out;
}

double fringe_amplitude(const std::vector<double> &img) {
  double m = 0.0;
  for (double v : img) {
    m = std::max(m, std::fabs(v - 1.0));
  }
  return m;
}

// The image against the quadrature at every sixth pixel and around the particle (pixel-integrated
// with the radial rule or a Gauss average: at six of them), relative to the fringe amplitude (the
// largest |I - 1| of the image), from far field to Fresnel number 2.
TEST(OpaqueModel, MatchesTheFresnelIntegralOverTheDisc) {
  for (double fresnel : {0.005, 0.02, 0.1, 0.18, 0.5, 1.0, 2.0}) {
    std::vector<int> at; // j, i pairs
    std::vector<CL> field;
    const ModelParams p0 = disc(fresnel, 0.0);
    for (int i = 0; i < p0.cols; ++i) {
      for (int j = 0; j < p0.rows; ++j) {
        const bool near = std::abs(i - 30) <= 2 && std::abs(j - 32) <= 2;
        if (near || (i % 6 == 0 && j % 6 == 0)) {
          at.push_back(j);
          at.push_back(i);
          field.push_back(reference_field(p0, j, i));
        }
      }
    }
    for (double N : {0.0, 1.0}) {
      const ModelParams p = disc(fresnel, N);
      const std::vector<double> img = image(p);
      const double amp = fringe_amplitude(img);
      const int g = gauss_points(p);
      double worst = 0.0;
      if (g == 1) {
        for (std::size_t k = 0; k < field.size(); ++k) {
          const int j = at[2 * k], i = at[2 * k + 1];
          const double ref = static_cast<double>(reference_pixel(p, j, i, field[k]));
          worst = std::max(worst, std::fabs(img[static_cast<std::size_t>(i) * p.rows + j] - ref));
        }
      } else {
        const int pixels[6][2] = {{32, 30}, {33, 31}, {36, 27}, {40, 40}, {20, 44}, {50, 12}};
        for (const auto &px : pixels) {
          const double kw =
              2.0 * 3.141592653589793 * p.r * std::fabs(p.N * p.pix) / (p.lambda * p.z);
          const double ref =
              static_cast<double>(g == 2                ? radial_pixel(p, px[0], px[1])
                                  : g == 3 && kw <= 1.5 ? radial3_pixel(p, px[0], px[1])
                                                        : averaged_pixel(p, px[0], px[1], g));
          worst = std::max(worst,
                           std::fabs(img[static_cast<std::size_t>(px[1]) * p.rows + px[0]] - ref));
        }
      }
      std::printf("N %g, Fresnel number %g, %d x %d points a pixel: error %.2e of the fringe "
                  "amplitude %.3g\n",
                  N, fresnel, g, g, worst / amp, amp);
      EXPECT_LT(worst / amp, 3e-7) << "N " << N << ", Fresnel number " << fresnel;
    }
  }
}

// Far inside the near field (Fresnel numbers 40 and 200, the series in rho / r inside the shadow,
// A up to about 630): the point-sampled image at the centre and inside the shadow.
TEST(OpaqueModel, DeepShadowAtLargeFresnelNumbers) {
  for (double fresnel : {40.0, 200.0}) {
    ModelParams p = disc(fresnel, 0.0, 12);
    p.x = 0.0;
    p.y = 0.0;
    const std::vector<double> img = image(p);
    for (int j : {6, 7, 9}) {
      const double ref = static_cast<double>(reference_pixel(p, j, 6, reference_field(p, j, 6)));
      EXPECT_NEAR(img[6 * 12 + j], ref, 1e-7) << "Fresnel number " << fresnel << ", row " << j;
    }
  }
}

// The series themselves, at one pixel (an image of fewer pixels than profile nodes evaluates them
// at each pixel): random A from 1e-4 to 300 and u across the shadow's edge (u = 2A), inside and
// outside it, around the series' switches (A = 4, u = 14), against the quadrature.
TEST(OpaqueModel, SeriesAtAnyDistanceAndRadius) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int t = 0; t < 60; ++t) {
    const double A = std::exp(std::log(1e-4) + uniform(rng) * (std::log(300.0) - std::log(1e-4)));
    const int kind = t % 5;
    const double u = std::fmin(120.0, kind == 0   ? 2.2 * A * uniform(rng)
                                      : kind == 1 ? 2.0 * A * (0.97 + 0.06 * uniform(rng))
                                      : kind == 2 ? 10.0 + 10.0 * uniform(rng)
                                      : kind == 3 ? 2.0 * uniform(rng)
                                                  : 120.0 * uniform(rng));
    // r = 1, lambda = 1, a = A: the pixel (at -pix on a 1 x 1 grid) at rho = u / (2A).
    const double rho = u / (2.0 * A);
    const ModelParams p{rho - 1.0, -1.0, 3.141592653589793 / A, 1.0, 1.0, 1.0, 0.0, 1, 1};
    const std::vector<double> img = image(p);
    const CL U = reference_field(p, 0, 0);
    const double ref = static_cast<double>(1 - 2 * U.real() + std::norm(U));
    EXPECT_NEAR(img[0], ref, 1e-11 * std::fmax(1.0, 2.0 * A)) << "A " << A << ", u " << u;
  }
}

// At small Fresnel numbers the image is 1 - 4 g + 4 (A jinc)^2 with g compute_model's image: the
// first fringe dark; the departure (the term 4 A S cos phi, S about A/4 near the axis) is of
// order A of the fringe amplitude.
TEST(OpaqueModel, FarFieldIsOneMinusFourG) {
  for (double fresnel : {0.002, 0.005, 0.02}) {
    for (double N : {0.0, 1.0}) {
      const ModelParams p = disc(fresnel, N);
      const std::vector<double> img = image(p);
      std::vector<double> g(img.size());
      ASSERT_TRUE(compute_model(p, g.data()));
      const double lz = p.lambda * p.z;
      const double A = kPiL * p.r * p.r / lz, kj = 2 * kPiL * p.r / lz;
      double worst = 0.0, amp = 0.0;
      for (int i = 0; i < p.cols; ++i) {
        for (int j = 0; j < p.rows; ++j) {
          const double dx = p.x - grid(p, j, p.rows), dy = p.y - grid(p, i, p.cols);
          const double u = kj * std::sqrt(dx * dx + dy * dy);
          const double jinc = u < 1e-12 ? 0.5 : std::cyl_bessel_j(1.0, u) / u;
          const std::size_t k = static_cast<std::size_t>(i) * p.rows + j;
          const double far = 1.0 - 4.0 * g[k] + 4.0 * (A * jinc) * (A * jinc);
          worst = std::max(worst, std::fabs(img[k] - far));
          amp = std::max(amp, std::fabs(4.0 * g[k]));
        }
      }
      std::printf("Fresnel number %g, N %g: far field off by %.2e of the fringe amplitude\n",
                  fresnel, N, worst / amp);
      EXPECT_LT(worst / amp, 1.5 * A) << fresnel;
      EXPECT_GT(worst / amp, 0.05 * A) << fresnel; // the form is not the exact image
    }
  }
  // The first ring outside the centre is darker than the background.
  const ModelParams p = disc(0.005, 0.0);
  const std::vector<double> img = image(p);
  EXPECT_LT(*std::min_element(img.begin(), img.end()), 1.0 - 0.5 * fringe_amplitude(img));
}

// The image is even in z, lambda, r and N; z or lambda 0, NaN or infinite lengths, infinite N
// and overflowing products give NaN everywhere, never a crash; an infinite distance gives 1.
TEST(OpaqueModel, OddInputs) {
  const ModelParams p = disc(0.3, 1.0, 16);
  const std::vector<double> base = image(p);
  for (int flip = 0; flip < 4; ++flip) {
    ModelParams q = p;
    (flip == 0 ? q.z : flip == 1 ? q.lambda : flip == 2 ? q.r : q.N) *= -1.0;
    const std::vector<double> img = image(q);
    for (std::size_t k = 0; k < img.size(); ++k) {
      ASSERT_EQ(img[k], base[k]) << flip;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double ModelParams::*field;
    double value;
  };
  const Case bad[] = {
      {&ModelParams::z, 0.0},   {&ModelParams::lambda, 0.0}, {&ModelParams::z, nan},
      {&ModelParams::x, nan},   {&ModelParams::y, inf},      {&ModelParams::r, inf},
      {&ModelParams::pix, nan}, {&ModelParams::N, inf},      {&ModelParams::N, nan},
      {&ModelParams::x, 1e200}, {&ModelParams::z, 1e-320},   {&ModelParams::r, 1e6}};
  for (const Case &c : bad) {
    ModelParams q = p;
    q.*(c.field) = c.value;
    for (double v : image(q)) {
      ASSERT_TRUE(std::isnan(v)) << c.value;
    }
  }
  ModelParams far = p;
  far.z = inf;
  for (double v : image(far)) {
    ASSERT_EQ(v, 1.0);
  }
  ModelParams none = p;
  none.r = 0.0;
  for (double v : image(none)) {
    ASSERT_EQ(v, 1.0);
  }
  ModelParams empty = p;
  empty.rows = 0;
  EXPECT_TRUE(compute_opaque_model(empty, nullptr));
  // A particle far off a small image: the profile is evaluated at each pixel, still finite.
  ModelParams off = p;
  off.x = 4e5;
  for (double v : image(off)) {
    ASSERT_TRUE(std::isfinite(v));
  }
}

// The derivatives against central differences of the image, relative to each column's largest
// value, over distances from far field to Fresnel number 2, in both modes, a particle on and off
// a pixel centre and one off the image.
TEST(OpaqueJacobian, MatchesCentralDifferences) {
  for (double fresnel : {0.01, 0.2, 1.0, 2.0}) {
    for (double N : {0.0, 1.0}) {
      for (double x : {3.1, 0.0, 230.0}) {
        ModelParams p = disc(fresnel, N, 24);
        p.x = x;
        p.y = x == 0.0 ? 0.0 : p.y;
        const std::size_t n = static_cast<std::size_t>(p.rows) * p.cols;
        std::vector<double> img(n), jac(4 * n), plus(n), minus(n);
        OpaqueTables tables;
        ASSERT_TRUE(compute_opaque_jacobian(p, img.data(), jac.data(), tables));
        EXPECT_EQ(img, image(p));
        const auto steps = central_steps(p, 40.0 * p.pix + std::fabs(x));
        for (int k = 0; k < 4; ++k) {
          ModelParams q = p;
          q.*kFields[k] = p.*kFields[k] + steps[k];
          ASSERT_TRUE(compute_opaque_model(q, plus.data(), tables));
          q.*kFields[k] = p.*kFields[k] - steps[k];
          ASSERT_TRUE(compute_opaque_model(q, minus.data(), tables));
          double worst = 0.0, largest = 0.0;
          for (std::size_t m = 0; m < n; ++m) {
            const double fd = (plus[m] - minus[m]) / (2.0 * steps[k]);
            worst = std::max(worst, std::fabs(jac[k * n + m] - fd));
            largest = std::max(largest, std::fabs(fd));
          }
          EXPECT_LT(worst, 1e-7 * largest) << "column " << k << ", Fresnel number " << fresnel
                                           << ", N " << N << ", x " << x << ": " << worst / largest;
        }
      }
    }
  }
}

// The field U against the quadrature (point-sampled), and the image beside another particle's
// field B: |1 - U|^2 + 2 Re(conj(B) U) from that U, its derivatives against central differences
// (point-sampled and pixel-integrated, sinc form and Gauss average), the AVX2 and scalar loops
// alike to the bit.
TEST(OpaqueBeside, FieldAndImageBesideAnotherParticle) {
  for (double fresnel : {0.02, 0.5, 1.5}) {
    ModelParams p = disc(fresnel, 0.0, 21);
    const std::size_t n = static_cast<std::size_t>(p.rows) * p.cols;
    std::vector<double> re(n), im(n), bre(n), bim(n), img(n), plain(n);
    OpaqueTables tables;
    ASSERT_TRUE(compute_opaque_field(p, re.data(), im.data(), tables));
    ASSERT_TRUE(compute_opaque_model(p, plain.data(), tables));
    const double amp = fringe_amplitude(plain);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-0.4, 0.4);
    for (std::size_t k = 0; k < n; ++k) {
      bre[k] = u(rng);
      bim[k] = u(rng);
    }
    ASSERT_TRUE(compute_opaque_jacobian(p, bre.data(), bim.data(), img.data(), nullptr, tables));
    double worst_u = 0.0, worst_i = 0.0;
    for (int i = 0; i < p.cols; ++i) {
      for (int j = 0; j < p.rows; ++j) {
        const std::size_t k = static_cast<std::size_t>(i) * p.rows + j;
        const CL U = reference_field(p, j, i);
        worst_u = std::max(worst_u, static_cast<double>(std::abs(CL(re[k], im[k]) - U)));
        const L want =
            1 - 2 * U.real() + std::norm(U) + 2 * (bre[k] * U.real() + bim[k] * U.imag());
        worst_i = std::max(worst_i, std::fabs(img[k] - static_cast<double>(want)));
      }
    }
    EXPECT_LT(worst_u / amp, 3e-7) << fresnel;
    // U's own error enters twice more, times |B| (up to 0.57 here).
    EXPECT_LT(worst_i / amp, 3e-7 * (1.0 + 2.0 * 0.57)) << fresnel;
    for (double N : {0.0, 1.0, 2.0}) {
      ModelParams q = disc(fresnel, N, 21);
      std::vector<double> out[2], jac[2], plus(n), minus(n);
      for (int forced = 0; forced < 2; ++forced) {
        force_opaque_scalar_loop(forced == 1);
        out[forced].assign(n, 0.0);
        jac[forced].assign(4 * n, 0.0);
        ASSERT_TRUE(compute_opaque_jacobian(q, bre.data(), bim.data(), out[forced].data(),
                                            jac[forced].data(), tables));
      }
      std::vector<double> own[2];
      for (int forced = 0; forced < 2; ++forced) {
        force_opaque_scalar_loop(forced == 1);
        own[forced].assign(2 * n, 0.0);
        ASSERT_TRUE(compute_opaque_field(q, own[forced].data(), own[forced].data() + n, tables));
      }
      force_opaque_scalar_loop(false);
      EXPECT_EQ(0, std::memcmp(out[0].data(), out[1].data(), n * sizeof(double))) << N;
      EXPECT_EQ(0, std::memcmp(jac[0].data(), jac[1].data(), 4 * n * sizeof(double))) << N;
      EXPECT_EQ(0, std::memcmp(own[0].data(), own[1].data(), 2 * n * sizeof(double))) << N;
      const auto steps = central_steps(q, 15.0 * q.pix * std::max(1.0, N));
      for (int k = 0; k < 4; ++k) {
        ModelParams t = q;
        t.*kFields[k] = q.*kFields[k] + steps[k];
        ASSERT_TRUE(
            compute_opaque_jacobian(t, bre.data(), bim.data(), plus.data(), nullptr, tables));
        t.*kFields[k] = q.*kFields[k] - steps[k];
        ASSERT_TRUE(
            compute_opaque_jacobian(t, bre.data(), bim.data(), minus.data(), nullptr, tables));
        double worst = 0.0, largest = 0.0;
        for (std::size_t m = 0; m < n; ++m) {
          const double fd = (plus[m] - minus[m]) / (2.0 * steps[k]);
          worst = std::max(worst, std::fabs(jac[0][k * n + m] - fd));
          largest = std::max(largest, std::fabs(fd));
        }
        EXPECT_LT(worst, 1e-7 * largest)
            << "column " << k << ", Fresnel number " << fresnel << ", N " << N;
      }
    }
  }
}

// A dark particle on a background c with white noise: the fit from a start off in every value
// recovers x, y, z, r and c, with pulls (error over the reported uncertainty) of about 1, and
// reports a = -4 c. The start's a is ignored (NaN here). With 4 values c is 1.
TEST(OpaqueFit, RecoversADarkParticleWithPullsOfAboutOne) {
  const int n = 48;
  const double truth[6] = {3.3, -2.1, 20000.0, 25.0, 0.0, 0.9};
  for (int nparams : {6, 4}) {
    const double c = nparams == 6 ? truth[5] : 1.0;
    const double sigma = 0.02 * c;
    ModelParams p{truth[0], truth[1], truth[2], truth[3], 5.5, 0.532, 1.0, n, n};
    std::vector<double> clean(static_cast<std::size_t>(n) * n);
    ASSERT_TRUE(compute_opaque_model(p, clean.data()));
    std::mt19937_64 rng(1234 + nparams);
    std::normal_distribution<double> noise(0.0, sigma);
    const int trials = 40;
    double pull2[6] = {};
    FitWorkspace *ws = make_fit_workspace();
    ASSERT_NE(ws, nullptr);
    std::vector<double> data(clean.size());
    for (int t = 0; t < trials; ++t) {
      for (std::size_t k = 0; k < data.size(); ++k) {
        data[k] = c * clean[k] + noise(rng);
      }
      data[77] = std::numeric_limits<double>::quiet_NaN(); // a dead pixel
      FitRegions regions{data.data(), n, n, 1, 5.5, 0.532, 1.0, kModelOpaque};
      const double start[6] = {truth[0] + 4.0,
                               truth[1] - 3.0,
                               truth[2] * 1.05,
                               truth[3] * 0.95,
                               std::numeric_limits<double>::quiet_NaN(),
                               1.0};
      FitResult r;
      fit_region(regions, 0, start, nparams, &r, ws);
      ASSERT_GT(r.status, 0) << fit_status_message(r.status);
      EXPECT_EQ(r.pixels, n * n - 1);
      const int free = nparams == 6 ? 5 : 4;
      EXPECT_NEAR(r.variance, sigma * sigma, 0.1 * sigma * sigma * (n * n) / (n * n - free));
      for (int k = 0; k < 4; ++k) {
        pull2[k] += std::pow((r.params[k] - truth[k]) / r.errors[k], 2);
      }
      if (nparams == 6) {
        pull2[5] += std::pow((r.params[5] - truth[5]) / r.errors[5], 2);
        EXPECT_EQ(r.params[4], -4.0 * r.params[5]);
        EXPECT_EQ(r.errors[4], 4.0 * r.errors[5]);
      } else {
        EXPECT_TRUE(std::isnan(r.params[4]) && std::isnan(r.params[5]));
      }
    }
    free_fit_workspace(ws);
    for (int k : {0, 1, 2, 3, 5}) {
      if (k == 5 && nparams == 4) {
        continue;
      }
      const double rms = std::sqrt(pull2[k] / trials);
      EXPECT_GT(rms, 0.7) << "parameter " << k << ", " << nparams << " values";
      EXPECT_LT(rms, 1.35) << "parameter " << k << ", " << nparams << " values";
    }
  }
}

// The start search on an opaque particle's hologram, then the fit from that start.
TEST(OpaqueFit, StartSearchThenFit) {
  const int n = 64;
  const double truth[6] = {-6.0, 4.5, 15000.0, 20.0, 0.0, 0.95};
  ModelParams p{truth[0], truth[1], truth[2], truth[3], 5.5, 0.532, 1.0, n, n};
  std::vector<double> data(static_cast<std::size_t>(n) * n);
  ASSERT_TRUE(compute_opaque_model(p, data.data()));
  std::mt19937_64 rng(99);
  std::normal_distribution<double> noise(0.0, 0.02);
  for (double &v : data) {
    v = truth[5] * v + noise(rng);
  }
  FitRegions regions{data.data(), n, n, 1, 5.5, 0.532, 1.0, kModelOpaque};
  const EstimateRanges ranges{5000.0, 60000.0, 5.0, 60.0};
  const double centre[2] = {truth[0] + 2.0, truth[1] - 1.0};
  double start[6];
  bool ok = false;
  ASSERT_TRUE(estimate_starts(regions, centre, ranges, start, &ok, 2));
  ASSERT_TRUE(ok);
  EXPECT_NEAR(start[2], truth[2], 0.1 * truth[2]);
  EXPECT_NEAR(start[5], truth[5], 0.05);
  EXPECT_EQ(start[4], -4.0 * start[5]);
  FitResult r;
  ASSERT_TRUE(fit_regions(regions, start, 6, &r, 1));
  ASSERT_GT(r.status, 0) << fit_status_message(r.status);
  for (int k : {0, 1, 2, 3, 5}) {
    EXPECT_NEAR(r.params[k], truth[k], 5.0 * r.errors[k]) << k;
  }
  regions.model = 3;
  FitWorkspace *ws = make_fit_workspace();
  EXPECT_FALSE(estimate_start(regions, 0, 0.0, 0.0, ranges, start, ws));
  free_fit_workspace(ws);
}

// Near particles (Fresnel number 0.4 to 1), where the far-field search alone starts the opaque fit
// in a false minimum too far and too small: the start refined with the opaque model, the same bits
// for any thread count, leads the fit to the truth.
TEST(OpaqueFit, NearParticlesStartAndFitAtTheTruth) {
  const int n = 64, count = 3;
  const double truths[count][6] = {{-6.0, 4.5, 5000.0, 40.0, 0.0, 0.97},
                                   {3.0, -8.0, 8000.0, 40.0, 0.0, 1.02},
                                   {10.0, 2.0, 5500.0, 55.0, 0.0, 1.0}};
  const std::size_t pixels = static_cast<std::size_t>(n) * n;
  std::vector<double> data(pixels * count);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 0.02);
  double centres[2 * count];
  for (int k = 0; k < count; ++k) {
    const double *t = truths[k];
    ModelParams p{t[0], t[1], t[2], t[3], 5.5, 0.532, 1.0, n, n};
    ASSERT_TRUE(compute_opaque_model(p, data.data() + pixels * k));
    for (std::size_t i = 0; i < pixels; ++i) {
      data[pixels * k + i] = t[5] * data[pixels * k + i] + noise(rng);
    }
    centres[2 * k] = t[0] + 1.5;
    centres[2 * k + 1] = t[1] - 1.0;
  }
  FitRegions regions{data.data(), n, n, count, 5.5, 0.532, 1.0, kModelOpaque};
  const EstimateRanges ranges{2000.0, 100000.0, 5.0, 80.0};
  double starts[6 * count], again[6 * count];
  bool ok[count] = {}, ok_again[count] = {};
  ASSERT_TRUE(estimate_starts(regions, centres, ranges, starts, ok, 1));
  ASSERT_TRUE(estimate_starts(regions, centres, ranges, again, ok_again, 3));
  EXPECT_EQ(std::memcmp(starts, again, sizeof starts), 0);
  FitResult r[count];
  ASSERT_TRUE(fit_regions(regions, starts, 6, r, 1));
  for (int k = 0; k < count; ++k) {
    ASSERT_TRUE(ok[k]) << k;
    ASSERT_GT(r[k].status, 0) << k << ": " << fit_status_message(r[k].status);
    for (int j : {0, 1, 2, 3, 5}) {
      EXPECT_NEAR(r[k].params[j], truths[k][j], 3.0 * r[k].errors[j]) << k << ", " << j;
    }
  }
}

// A model kind the engine does not know is a bad argument.
TEST(OpaqueFit, AnUnknownModelIsABadArgument) {
  std::vector<double> data(16 * 16, 1.0);
  FitRegions regions{data.data(), 16, 16, 1, 5.5, 0.532, 0.0, 7};
  const double start[6] = {0.0, 0.0, 20000.0, 25.0, 0.0, 1.0};
  FitResult r;
  FitWorkspace *ws = make_fit_workspace();
  fit_region(regions, 0, start, 6, &r, ws);
  free_fit_workspace(ws);
  EXPECT_EQ(r.status, kFitFailedBadArgument);
}

// Many particles on one frame: offset + sum_k c_k (I_k - 1), the same bits for any thread count;
// the interference kind is the former model_many.
TEST(OpaqueMany, SumsEachParticlesImageTheSameForAnyThreadCount) {
  const int rows = 40, cols = 52;
  const double particles[3][6] = {{-30.0, 20.0, 15000.0, 20.0, -3.6, 0.9},
                                  {40.0, -10.0, 30000.0, 30.0, -4.0, 1.0},
                                  {0.0, 60.0, 8000.0, 12.0, -4.4, 1.1}};
  const std::size_t n = static_cast<std::size_t>(rows) * cols;
  std::vector<double> expected(n, 0.05), image(n);
  for (const auto &q : particles) {
    const ModelParams mp{q[0], q[1], q[2], q[3], 5.5, 0.532, 1.0, rows, cols};
    ASSERT_TRUE(compute_opaque_model(mp, image.data()));
    for (std::size_t k = 0; k < n; ++k) {
      expected[k] += q[5] * (image[k] - 1.0);
    }
  }
  for (int threads : {1, 2, 3, 8}) {
    std::vector<double> out(n, -1.0);
    ASSERT_TRUE(model_many(&particles[0][0], 3, 0.05, 5.5, 0.532, 1.0, rows, cols, out.data(),
                           threads, kModelOpaque));
    EXPECT_EQ(out, expected) << threads;
  }
  std::vector<double> plain(n), kind(n);
  ASSERT_TRUE(model_many(&particles[0][0], 3, 0.2, 5.5, 0.532, 0.0, rows, cols, plain.data(), 2));
  ASSERT_TRUE(model_many(&particles[0][0], 3, 0.2, 5.5, 0.532, 0.0, rows, cols, kind.data(), 2,
                         kModelInterference));
  EXPECT_EQ(plain, kind);
  EXPECT_FALSE(
      model_many(&particles[0][0], 3, 0.2, 5.5, 0.532, 0.0, rows, cols, kind.data(), 2, 5));
  EXPECT_FALSE(
      model_many(nullptr, 3, 0.2, 5.5, 0.532, 0.0, rows, cols, kind.data(), 2, kModelOpaque));
}

// The AVX2 column loop (where the processor has it) and the scalar one give the same bits, for
// the image and the derivatives, in both modes, with row counts that leave a remainder.
TEST(OpaqueJacobian, VectorAndScalarLoopsAgreeBitForBit) {
  for (double fresnel : {0.02, 1.5}) {
    for (double N : {0.0, 1.0, 2.0}) {
      for (int rows : {13, 16}) {
        ModelParams p = disc(fresnel, N, 19);
        p.rows = rows;
        const std::size_t n = static_cast<std::size_t>(rows) * p.cols;
        std::vector<double> img[2], jac[2];
        for (int forced = 0; forced < 2; ++forced) {
          force_opaque_scalar_loop(forced == 1);
          img[forced].assign(n, 0.0);
          jac[forced].assign(4 * n, 0.0);
          OpaqueTables tables;
          ASSERT_TRUE(compute_opaque_jacobian(p, img[forced].data(), jac[forced].data(), tables));
          EXPECT_EQ(image(p), img[forced]);
        }
        force_opaque_scalar_loop(false);
        EXPECT_EQ(0, std::memcmp(img[0].data(), img[1].data(), n * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(jac[0].data(), jac[1].data(), 4 * n * sizeof(double)))
            << fresnel << " " << N << " " << rows;
      }
    }
  }
}

int g_allocations = 0;
bool g_fail = false;
void *counting_alloc(std::size_t bytes) {
  ++g_allocations;
  return g_fail ? nullptr : std::malloc(bytes);
}

// A second call of the same size allocates nothing; a block that cannot be had gives false and
// NaN, and the next call works.
TEST(OpaqueModel, SecondCallAllocatesNothingAndFailureIsReported) {
  OpaqueTables tables;
  ModelParams p = disc(0.2, 1.0, 32);
  std::vector<double> out(32 * 32);
  set_table_allocator(counting_alloc);
  ASSERT_TRUE(compute_opaque_model(p, out.data(), tables));
  const int first = g_allocations;
  p.z *= 1.001;
  p.x += 0.3;
  ASSERT_TRUE(compute_opaque_model(p, out.data(), tables));
  EXPECT_EQ(g_allocations, first);
  OpaqueTables fresh;
  g_fail = true;
  EXPECT_FALSE(compute_opaque_model(p, out.data(), fresh));
  for (double v : out) {
    ASSERT_TRUE(std::isnan(v));
  }
  g_fail = false;
  EXPECT_TRUE(compute_opaque_model(p, out.data(), fresh));
  EXPECT_TRUE(std::isfinite(out[0]));
  set_table_allocator(nullptr);
}

} // namespace
