// compute_opaque_model: the hologram |1 - U|^2 of an opaque disc, from its radial Fresnel profile
// (opaque_profile.cpp) read column by column (opaque_columns.cpp); here the pixel integration, the
// blocks, and the image, its derivatives and its field.
//
// U(rho) = -2i A e^{i phi} F(u; A), A = a r^2, u = 2 a r rho, phi = a rho^2, a = pi / (lambda z),
// F(u; A) = int_0^1 s e^{i A s^2} J0(u s) ds = C + i S, so that
// I = 1 - 4 A (C sin phi + S cos phi) + 4 A^2 (C^2 + S^2).
// The pixels read F by cubic Hermite interpolation between nodes kProfileScale to a unit of u:
// within 2e-7 of the fringe amplitude of a direct quadrature of the Fresnel integral over the disc
// (tests/core/test_opaque.cpp, docs/model.md).
#include "opaque.h"
#include "bessel_ratios.h"
#include "lookup_table.h"
#include "opaque_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zerpina {

namespace {

using namespace opaque_parts;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The most intervals a call tabulates.
constexpr int64_t kProfileMaxIntervals = int64_t(1) << 18;
// Beyond this A (a Fresnel number r^2 / (lambda z) above 318, far past the Fresnel approximation)
// the series would need thousands of terms at every node: no image.
constexpr double kMaxA = 1000.0;
// Pixel integration: the sinc form up to this kappa w (kappa = 2 pi r / (lambda z), w the window
// N pix), where it stays within about 1 % of the fringe amplitude of the pixel's average (4e-3 at
// 0.14) at the cost of one sample; then the radial rule's two samples (radial_average) up to
// kGauss2Window, Gauss-Legendre averages of 3 x 3 points up to kGauss3Window, 4 x 4 beyond
// (bench/opaque_pixels.cpp measures them against a finer average).
constexpr double kSincWindow = 0.2;
constexpr double kGauss2Window = 0.7;
constexpr double kGauss3Window = 2.0;
constexpr double kRadial3Window = 1.5; // the three-point radial rule up to here, then 3 x 3 points

void fill_nan(double *p, int64_t n) {
  for (int64_t k = 0; k < n; ++k) {
    p[k] = kNaN;
  }
}

// Blocks above this size are freed when the call that needed them ends.
constexpr int64_t kKeptDoubles = (int64_t(4) << 20) / sizeof(double);

bool reserve(double *&block, int64_t &capacity, int64_t n) {
  if (n <= capacity) {
    return true;
  }
  std::free(block);
  capacity = 0;
  const int64_t want = n + n / 2 <= kKeptDoubles ? n + n / 2 : n;
  block = static_cast<double *>(allocate_block(static_cast<std::size_t>(want) * sizeof(double)));
  if (block == nullptr) {
    return false;
  }
  capacity = want;
  return true;
}

void release(double *&block, int64_t &capacity) {
  std::free(block);
  block = nullptr;
  capacity = 0;
}

// Smallest and largest |d| over the offsets first - k p, k = 0 .. count - 1.
void offset_span(double first, int32_t count, double p, double *dmin, double *dmax) {
  const double last = first - static_cast<double>(count - 1) * p;
  const double lo = first < last ? first : last;
  const double hi = first < last ? last : first;
  const double alo = std::fabs(lo);
  const double ahi = std::fabs(hi);
  *dmax = alo < ahi ? ahi : alo;
  *dmin = (lo <= 0.0 && 0.0 <= hi) ? 0.0 : (alo < ahi ? alo : ahi);
}

// Gauss-Legendre nodes on [-1/2, 1/2] and their weights (summing to 1), for 2, 3 and 4 points.
struct GaussRule {
  double x[4], w[4];
};
const GaussRule kGaussRules[3] = {
    {{-0.28867513459481287, 0.28867513459481287}, {0.5, 0.5}},
    {{-0.3872983346207417, 0.0, 0.3872983346207417},
     {0.2777777777777778, 0.4444444444444444, 0.2777777777777778}},
    {{-0.43056815579702629, -0.16999052179242813, 0.16999052179242813, 0.43056815579702629},
     {0.17392742256872692, 0.32607257743127308, 0.32607257743127308, 0.17392742256872692}},
};

// The pixel-integrated image (and derivatives) as the weighted sum of g x g point-sampled images
// at the window's Gauss nodes, added in a fixed order: the first straight into out (and jac), each
// other into scratch (n, then 4 n doubles) and folded in; the derivatives of the average are the
// averages of the derivatives.
void average_samples(const Evaluation &e, int32_t g, double window, bool derivatives, bool table,
                     double *scratch, bool field = false) {
  const GaussRule &rule = kGaussRules[g - 2];
  const int64_t total = field ? 2 * e.n : (derivatives ? 5 * e.n : e.n);
  for (int32_t a = 0; a < g; ++a) {
    for (int32_t b = 0; b < g; ++b) {
      const bool first = a == 0 && b == 0;
      Evaluation s = e;
      s.xr = e.xr - rule.x[a] * window; // the sample at the pixel centre plus the node
      s.yr = e.yr - rule.x[b] * window;
      s.out = first ? e.out : scratch;
      s.jac = first ? e.jac : scratch + e.n;
      evaluate(s, false, derivatives, table, field);
      if (first) {
        continue;
      }
      const double w = rule.w[a] * rule.w[b];
      const double w0 = rule.w[0] * rule.w[0]; // the first sample's, applied with the second
      const bool second = a == 0 && b == 1;
      for (int32_t part = 0; part < (derivatives || field ? 2 : 1); ++part) {
        double *to = part == 0 ? e.out : e.jac;
        const double *from = part == 0 ? scratch : scratch + e.n;
        const int64_t count = part == 0 ? e.n : total - e.n;
        if (second) {
          for (int64_t k = 0; k < count; ++k) {
            to[k] = w0 * to[k] + w * from[k];
          }
        } else {
          for (int64_t k = 0; k < count; ++k) {
            to[k] = to[k] + w * from[k];
          }
        }
      }
    }
  }
}

// The pixel-integrated image (and derivatives; or with field, the field) by the radial rule where
// the 2 x 2 Gauss average would be taken: the image is a function of rho alone, and a window's
// projection onto the radial direction has the variance w^2 / 12 whatever the direction, so the
// mean of the point image at rho_s = sqrt(rho^2 + h^2) +- h (h = w / sqrt 12; the square root
// adds the window's spread across the direction, w^2 / (24 rho)) holds the average to second
// order in w, from two samples a pixel in place of four (at the centre too: the mean of rho_s^2 is
// rho^2 + w^2 / 6, the window's). Against a 12 x 12 average (bench/opaque_pixels.cpp) it is off by
// 1.6 to 3.5 times the 2 x 2 Gauss average's error over the resolved pixels, at most 4e-3 of the
// fringe amplitude.
void radial_average(const Evaluation &e, double window, bool derivatives, bool table,
                    double *scratch, bool field) {
  const double h = window * 0.28867513459481287; // 1 / sqrt 12
  const int64_t total = field ? 2 * e.n : (derivatives ? 5 * e.n : e.n);
  for (int32_t side = 0; side < 2; ++side) {
    Evaluation s = e;
    s.h2 = h * h;
    s.shift = side == 0 ? h : -h;
    s.extra = 2.0 * h;
    s.out = side == 0 ? e.out : scratch;
    s.jac = side == 0 ? e.jac : scratch + e.n;
    evaluate(s, false, derivatives, table, field, 2);
  }
  for (int32_t part = 0; part < (derivatives || field ? 2 : 1); ++part) {
    double *to = part == 0 ? e.out : e.jac;
    const double *from = part == 0 ? scratch : scratch + e.n;
    const int64_t count = part == 0 ? e.n : total - e.n;
    for (int64_t k = 0; k < count; ++k) {
      to[k] = 0.5 * to[k] + 0.5 * from[k];
    }
  }
}

// The three-point radial rule, where the 3 x 3 Gauss average would be taken up to
// kRadial3Window: the window's projection onto the direction (c, s) of the pixel has the second
// moment w^2 / 12 and the fourth w^4 (1/80 + c^2 s^2 / 60), which the nodes rho +- t and rho and
// their weights alpha, 1 - 2 alpha match (t^2 = w^2 (0.15 + 0.2 g), alpha = 1 / (3.6 + 4.8 g),
// g = c^2 s^2, softened within a window of the centre as dx^2 dy^2 / (rho^2 + w^2)^2); each node
// is taken at sqrt(node^2 + w^2 / 12), the spread across the direction. Three samples a pixel in
// place of nine; the derivatives follow the nodes and weights through g.
void radial3_average(const Evaluation &e, double window, bool derivatives, bool table,
                     double *scratch, bool field) {
  const int64_t total = field ? 2 * e.n : (derivatives ? 5 * e.n : e.n);
  for (int32_t node = 0; node < 3; ++node) {
    Evaluation s = e;
    s.w2 = window * window;
    s.h2 = s.w2 / 12.0;
    s.eps2 = s.w2;
    s.tau = static_cast<double>(node - 1);
    s.extra = 0.75 * window; // t + h at most
    s.out = node == 0 ? e.out : scratch;
    s.jac = node == 0 ? e.jac : scratch + e.n;
    evaluate(s, false, derivatives, table, field, 3);
    if (node == 0) {
      continue;
    }
    for (int32_t part = 0; part < (derivatives || field ? 2 : 1); ++part) {
      double *to = part == 0 ? e.out : e.jac;
      const double *from = part == 0 ? scratch : scratch + e.n;
      const int64_t count = part == 0 ? e.n : total - e.n;
      for (int64_t k = 0; k < count; ++k) {
        to[k] = to[k] + from[k];
      }
    }
  }
}

// The image (and, with jac, its derivatives) on the calling thread; with bre and bim the other
// particles' field B beside it (see rows_from); with field_im the field U itself (into out and
// field_im) in place of the image.
bool opaque_with(const ModelParams &params, double *out, double *jac, OpaqueTables &tables,
                 const double *bre = nullptr, const double *bim = nullptr,
                 double *field_im = nullptr) {
  const int32_t rows = params.rows;
  const int32_t cols = params.cols;
  if (rows <= 0 || cols <= 0) {
    return true;
  }
  const int64_t n = static_cast<int64_t>(rows) * cols;
  const auto no_image = [&]() {
    fill_nan(out, n);
    if (jac != nullptr) {
      fill_nan(jac, 4 * n);
    }
    if (field_im != nullptr) {
      fill_nan(field_im, n);
    }
  };
  const double lz = std::fabs(params.lambda * params.z);
  const bool integrated = params.N != 0.0;
  Evaluation e;
  e.a = kPi / lz;
  e.A = (params.r * params.r) * e.a;
  e.kappa = 2.0 * e.a * std::fabs(params.r);
  const double kc = integrated ? ((std::fabs(params.N) * std::fabs(params.pix)) * e.a) : 0.0;
  e.p = (1.0 < params.N) ? params.N * params.pix : params.pix;
  e.xr = params.x - std::floor(-static_cast<double>(rows) * 0.5) * e.p;
  e.yr = params.y - std::floor(-static_cast<double>(cols) * 0.5) * e.p;
  double dxmin = 0.0, dxmax = 0.0, dymin = 0.0, dymax = 0.0;
  offset_span(e.xr, rows, e.p, &dxmin, &dxmax);
  offset_span(e.yr, cols, e.p, &dymin, &dymax);
  // Pixel-integrated, the sinc form where the disc's own pattern barely changes across the
  // window (kappa w small), else a G x G Gauss-Legendre average of the point-sampled image.
  const double window = std::fabs(params.N) * std::fabs(params.pix);
  const double kappa_w = e.kappa * window;
  const int32_t gauss = !integrated || !(kappa_w > kSincWindow) ? 1
                        : kappa_w <= kGauss2Window              ? 2
                        : kappa_w <= kGauss3Window              ? 3
                                                                : 4;
  const double spread = gauss > 1 ? 0.75 * window : 0.0; // the sub-samples' reach beyond the centre
  const double rho_min = std::sqrt(dxmin * dxmin + dymin * dymin);
  const double rho_max = std::sqrt(dxmax * dxmax + dymax * dymax) + spread;
  const double umin = e.kappa * (rho_min > spread ? rho_min - spread : 0.0);
  const double umax = e.kappa * rho_max;
  const double phase_max = e.a * (rho_max * rho_max);
  // No image: z or lambda zero, NaN or infinite lengths, a NaN or infinite N, products that
  // overflow, or a disc beyond the Fresnel numbers the profile reaches.
  const double inputs[4] = {params.x, params.y, params.r, params.pix};
  bool finite = std::isfinite(params.N) && !std::isnan(lz) && lz > 0.0;
  for (double v : inputs) {
    finite = finite && std::isfinite(v);
  }
  finite = finite && std::isfinite(e.a) && std::isfinite(e.A) && std::isfinite(e.kappa) &&
           std::isfinite(kc) && std::isfinite(umax) && std::isfinite(phase_max) &&
           std::isfinite(e.xr) && std::isfinite(e.yr) && e.A <= kMaxA;
  if (!finite) {
    no_image();
    return true;
  }
  e.e = Cx{std::cos(e.A), std::sin(e.A)};
  e.sine_pos = kSineScale * e.a;
  e.kc2 = kc * kc;
  e.two_a = 2.0 * e.a;
  e.inv_z = 1.0 / params.z;
  e.two_ar = 2.0 * e.a * params.r;
  e.two_a_sign = params.r < 0.0 ? -e.two_a : e.two_a;
  e.rows = rows;
  e.cols = cols;
  e.n = n;
  e.out = out;
  e.jac = jac;
  e.h2 = 0.0;
  e.shift = 0.0;
  e.w2 = e.eps2 = e.tau = 0.0;
  e.extra = 0.0;
  e.bre = bre != nullptr && bim != nullptr ? bre : nullptr;
  e.bim = e.bre != nullptr ? bim : nullptr;

  // The profile's nodes over the u the image reads, one node of margin each side; a table only
  // when it has fewer intervals than the image has pixels.
  double k0 = std::floor(umin * kProfileScale) - 1.0;
  k0 = k0 > 0.0 ? k0 : 0.0;
  const double intervals = std::ceil(umax * kProfileScale) + 1.0 - k0;
  const bool table = intervals <= static_cast<double>(n) &&
                     intervals <= static_cast<double>(kProfileMaxIntervals) &&
                     umax * kProfileScale < 1e9;
  const int64_t count = table ? static_cast<int64_t>(intervals) : 0;
  const bool ok = reserve(tables.profile, tables.capacity, count * kStride) &&
                  reserve(tables.axes, tables.axes_capacity,
                          gauss > 1    ? (field_im != nullptr ? 2 : (jac != nullptr ? 5 : 1)) * n
                          : integrated ? 2 * (static_cast<int64_t>(rows) + cols)
                                       : 0);
  if (!ok) {
    release(tables.profile, tables.capacity);
    release(tables.axes, tables.axes_capacity);
    no_image();
    return false;
  }
  if (table) {
    fill_profile(tables.profile, k0, count, e.A, e.e);
  }
  e.profile = tables.profile;
  e.profile_pos = e.kappa * kProfileScale;
  e.profile_k0 = k0;
  e.profile_last = table ? static_cast<int32_t>(count - 1) : 0;
  e.row_c = e.row_t = e.col_c = e.col_t = nullptr;
  if (field_im != nullptr) {
    e.jac = field_im; // the field's imaginary part, where the derivatives would go
  }
  if (gauss == 2) {
    radial_average(e, window, jac != nullptr, table, tables.axes, field_im != nullptr);
  } else if (gauss == 3 && kappa_w <= kRadial3Window) {
    radial3_average(e, window, jac != nullptr, table, tables.axes, field_im != nullptr);
  } else if (gauss > 1) {
    average_samples(e, gauss, window, jac != nullptr, table, tables.axes, field_im != nullptr);
  } else if (integrated) {
    double *row_c = tables.axes;
    double *row_t = row_c + rows;
    double *col_c = row_t + rows;
    double *col_t = col_c + cols;
    for (int32_t j = 0; j < rows; ++j) {
      ratios::sinc_pair(kc * (e.xr - static_cast<double>(j) * e.p), &row_c[j], &row_t[j]);
    }
    for (int32_t i = 0; i < cols; ++i) {
      ratios::sinc_pair(kc * (e.yr - static_cast<double>(i) * e.p), &col_c[i], &col_t[i]);
    }
    e.row_c = row_c;
    e.row_t = row_t;
    e.col_c = col_c;
    e.col_t = col_t;
  }
  if (gauss == 1) {
    evaluate(e, integrated, jac != nullptr, table, field_im != nullptr);
  }
  if (tables.capacity > kKeptDoubles) {
    release(tables.profile, tables.capacity);
  }
  if (tables.axes_capacity > kKeptDoubles) {
    release(tables.axes, tables.axes_capacity);
  }
  return true;
}

} // namespace

OpaqueTables::~OpaqueTables() {
  std::free(profile);
  std::free(axes);
}

bool compute_opaque_model(const ModelParams &params, double *out, OpaqueTables &tables) {
  return opaque_with(params, out, nullptr, tables);
}

bool compute_opaque_model(const ModelParams &params, double *out) {
  OpaqueTables tables;
  return opaque_with(params, out, nullptr, tables);
}

bool compute_opaque_jacobian(const ModelParams &params, double *out, double *jac,
                             OpaqueTables &tables) {
  return opaque_with(params, out, jac, tables);
}

bool compute_opaque_jacobian(const ModelParams &params, const double *field_re,
                             const double *field_im, double *out, double *jac,
                             OpaqueTables &tables) {
  return opaque_with(params, out, jac, tables, field_re, field_im);
}

bool compute_opaque_field(const ModelParams &params, double *re, double *im, OpaqueTables &tables) {
  return opaque_with(params, re, nullptr, tables, nullptr, nullptr, im);
}

} // namespace zerpina