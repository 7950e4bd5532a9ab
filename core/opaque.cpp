// compute_opaque_model: the hologram |1 - U|^2 of an opaque disc, from its radial Fresnel profile.
//
// U(rho) = -2i A e^{i phi} F(u; A), A = a r^2, u = 2 a r rho, phi = a rho^2, a = pi / (lambda z),
// F(u; A) = int_0^1 s e^{i A s^2} J0(u s) ds = C + i S, so that
// I = 1 - 4 A (C sin phi + S cos phi) + 4 A^2 (C^2 + S^2).
// F comes from its Lommel series, summed at nodes in u from Bessel values of the node alone
// (Miller's backward recurrence, normalised by J0 + 2 sum J_2k = 1, or the upward recurrence from
// J0 and J1 far from the particle). Outside the shadow (u >= 2A, or any u while A <=
// kSeriesSwitch), with w = -i 2A / u:
//   F = (e^{iA} / u) sum_n w^n J_{n+1}(u),   F_u = -(e^{iA} / u) sum_n w^n J_{n+2}(u);
// inside it (u < 2A, A > kSeriesSwitch), with v = -i u / 2A:
//   F = (i / 2A) [e^{-i u^2 / 4A} - e^{iA} sum_n v^n J_n(u)],   F_u = i (e^{iA} J1 - u F) / 2A.
// Each series' ratio is r / rho or rho / r, so it converges geometrically away from the shadow's
// edge and, at it, as fast as J_n(u) falls past n = u. The pixels read F by cubic Hermite
// interpolation between nodes kProfileScale to a unit of u (F is band-limited in u, its fourth
// derivative at most 1/6): within 2e-7 of the fringe amplitude of a direct quadrature of the
// Fresnel integral over the disc (tests/core/test_opaque.cpp, docs/model.md). sin and cos of phi
// come from 1024 nodes of one period and a short Taylor series: no transcendental per pixel.
#include "opaque.h"
#include "bessel_ratios.h"
#include "lookup_table.h"
#include "seams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define OPAQUE_X86 1
#else
#define OPAQUE_X86 0
#endif

namespace zerpina {

namespace {

const double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Nodes of the profile per unit of u, and the most intervals a call tabulates.
constexpr double kProfileScale = 8.0;
constexpr int64_t kProfileMaxIntervals = int64_t(1) << 18;
// An interval's cubics in its offset s: C and S interleaved (C0 S0 C1 S1 C2 S2 C3 S3), then those
// of G = A dF/dA likewise.
constexpr int kStride = 16;
// Above this A the shadow's inside takes the series in rho / r: the series in r / rho there
// cancels to about e^A of its terms.
constexpr double kSeriesSwitch = 4.0;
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
// Miller's recurrence is rescaled before it could overflow.
constexpr double kRescaleAbove = 1e200;
constexpr double kRescaleBy = 1e-200;

// Sine and cosine at the nodes of one period, kept for the module's life and filled at load.
constexpr int32_t kSineCount = 1024;
constexpr uint32_t kSineMask = kSineCount - 1;
const double kSineScale = static_cast<double>(kSineCount) / (2.0 * kPi);
const double kSineStep = (2.0 * kPi) / static_cast<double>(kSineCount);
const double kSin3 = 1.0 / 6.0;
const double kSin5 = 1.0 / 120.0;
const double kCos2 = 0.5;
const double kCos4 = 1.0 / 24.0;

struct SineNodes {
  double v[2 * kSineCount];
  SineNodes() {
    for (int32_t k = 0; k < kSineCount; ++k) {
      const double a = static_cast<double>(k) / kSineScale;
      v[2 * k] = std::sin(a);
      v[2 * k + 1] = std::cos(a);
    }
  }
};
const SineNodes g_sine;

inline void sin_cos_lookup(double t, double *s, double *c) {
  if (!(std::fabs(t) < 2147483648.0)) {
    t = std::fmod(t, static_cast<double>(kSineCount)); // exact: whole periods
  }
  const int32_t i = truncate_to_int32(t);
  const double d = (t - static_cast<double>(i)) * kSineStep;
  const double w = d * d;
  const double sd = d - (d * w) * (kSin3 - w * kSin5);
  const double cd = 1.0 - w * (kCos2 - w * kCos4);
  const double *n = g_sine.v + 2 * (static_cast<uint32_t>(i) & kSineMask);
  *s = n[0] * cd + n[1] * sd;
  *c = n[1] * cd - n[0] * sd;
}

// The profile at one u: F = C + i S, its u-derivative, and J0, J1 (the Jacobian's A-derivative
// follows from them).
struct ProfileValue {
  double c, s, cu, su, j0, j1;
  double gr, gi, gur, gui; // G = A dF/dA and dG/du
};

// Complex helpers on pairs.
struct Cx {
  double re, im;
};
inline Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Terms a geometric series of this ratio needs to fall below 2^-56.
inline double geometric_terms(double ratio) {
  return ratio > 0.0 ? std::ceil(38.9 / -std::log(ratio)) : 1.0;
}

ProfileValue series_at(double u, double A, Cx e) {
  const bool inside = A > kSeriesSwitch && u < 2.0 * A;
  // J_n(u) falls below 1e-17 of its largest values past n = u + 12 u^(1/3) + 10.
  const double m_bessel = u + 12.0 * std::cbrt(u) + 10.0;
  double m;
  if (inside) {
    m = std::fmin(geometric_terms(u / (2.0 * A)), m_bessel);
  } else if (u >= 2.0 * A) {
    m = std::fmin(geometric_terms(2.0 * A / u), m_bessel);
  } else {
    m = m_bessel + 3.0 * A + 20.0; // A^n / (n+1)! must fall too
  }
  Cx s1{0.0, 0.0}, s2{0.0, 0.0}, sv{0.0, 0.0};
  double j0 = 0.0, j1 = 0.0;
  // In the series, J_n(u) = P_n (u / c)^n with c = max(u, 1): P_n = J_n where u >= 1 and
  // J_n(u) / u^n below it, finite at u = 0.
  const double c = u > 1.0 ? u : 1.0;
  if (u >= 14.0 && u > 2.0 * m + 30.0) {
    // Far from the particle few terms are needed: the upward recurrence, stable below n = u.
    const ratios::Ratios r = ratios::bessel_ratios<false>(u);
    const double b1 = u * r.jinc;
    const double b2 = (u * u) * r.q;
    const double b0 = 2.0 * r.jinc - b2;
    j0 = b0;
    j1 = b1;
    const int32_t terms = static_cast<int32_t>(m);
    const double ratio = inside ? u / (2.0 * A) : 2.0 * A / u;
    Cx power{1.0, 0.0};
    double lo = b0, hi = b1; // J_n, J_{n+1}
    const double two_over_u = 2.0 / u;
    for (int32_t n = 0; n <= terms; ++n) {
      const double next = (static_cast<double>(n + 1) * two_over_u) * hi - lo; // J_{n+2}
      if (inside) {
        sv.re += power.re * lo;
        sv.im += power.im * lo;
      } else {
        s1.re += power.re * hi;
        s1.im += power.im * hi;
        s2.re += power.re * next;
        s2.im += power.im * next;
      }
      power = Cx{ratio * power.im, -ratio * power.re}; // times -i ratio
      lo = hi;
      hi = next;
    }
  } else {
    // Miller: from far above both m and u down to 0, summing every series by Horner's rule as
    // the values come; all are linear in the unknown scale, removed by the normalisation.
    const double top = std::fmax(m + 2.0, u) + 20.0 + 3.0 * std::sqrt(c);
    const int32_t n_top = static_cast<int32_t>(top);
    const double y = (u / c) * (u / c);
    const double two_over_c = 2.0 / c;
    const double beta = 2.0 * A / c;              // U series: w = -i beta
    const double gamma = (u * u) / (2.0 * A * c); // V series: w = -i gamma
    double p_hi = 0.0;                            // P_{m+1}
    double p = 1e-280;                            // P_m
    double even = 0.0;                            // sum_{k >= 1} y^(k-1) P_2k
    for (int32_t k = n_top; k >= 1; --k) {
      // p = P_k: fold it in, then step down.
      if (inside) {
        sv = Cx{gamma * sv.im + p, -gamma * sv.re};
      } else if (k >= 2) {
        s2 = Cx{beta * s2.im + p, -beta * s2.re};
      }
      if ((k & 1) == 0) {
        even = even * y + p;
      }
      const double p_lo = (static_cast<double>(k) * two_over_c) * p - y * p_hi;
      p_hi = p;
      p = p_lo;
      if (std::fabs(p) > kRescaleAbove) {
        p *= kRescaleBy;
        p_hi *= kRescaleBy;
        even *= kRescaleBy;
        s2 = Cx{s2.re * kRescaleBy, s2.im * kRescaleBy};
        sv = Cx{sv.re * kRescaleBy, sv.im * kRescaleBy};
      }
    }
    // p = P_0, p_hi = P_1.
    if (inside) {
      sv = Cx{gamma * sv.im + p, -gamma * sv.re};
    }
    const double norm = 1.0 / (p + 2.0 * y * even);
    j0 = p * norm;
    j1 = (p_hi * norm) * (u / c);
    // s1 = P_1 + w s2.
    s1 = Cx{(p_hi + beta * s2.im) * norm, (-beta * s2.re) * norm};
    s2 = Cx{s2.re * norm, s2.im * norm};
    sv = Cx{sv.re * norm, sv.im * norm};
    if (!inside) {
      // Back to the sums in J: F = (e / c) s1, F_u = -e (u / c^2) s2.
      const double f = 1.0 / c;
      s1 = Cx{s1.re * f, s1.im * f};
      const double g = u / (c * c);
      s2 = Cx{s2.re * g, s2.im * g};
    }
  }
  ProfileValue v;
  v.j0 = j0;
  v.j1 = j1;
  if (!inside) {
    if (u >= 14.0 && u > 2.0 * m + 30.0) {
      const double f = 1.0 / u;
      s1 = Cx{s1.re * f, s1.im * f};
      s2 = Cx{s2.re * f, s2.im * f};
    }
    const Cx F = mul(e, s1);
    const Cx Fu = mul(e, s2);
    v.c = F.re;
    v.s = F.im;
    v.cu = -Fu.re;
    v.su = -Fu.im;
    return v;
  }
  // Inside: F = (i / 2A) [e^{-i u^2 / 4A} - e sv], F_u = i (e J1 - u F) / 2A.
  const double q = (u * u) / (4.0 * A);
  const Cx chirp{std::cos(q), -std::sin(q)};
  const Cx esv = mul(e, sv);
  const double h = 0.5 / A;
  const Cx inner{chirp.re - esv.re, chirp.im - esv.im};
  const Cx F{-h * inner.im, h * inner.re};
  const Cx t{e.re * j1 - u * F.re, e.im * j1 - u * F.im};
  v.c = F.re;
  v.s = F.im;
  v.cu = -h * t.im;
  v.su = h * t.re;
  return v;
}

// The profile with G = A F_A = (e J0 - 2 F - u F_u) / 2 (u F_u + 2 A F_A = e J0 - 2 F, an
// integration by parts) and its slope A F_uA = -(e J1) / 2 - F_u - (i u / 2) F_A.
ProfileValue profile_at(double u, double A, Cx e) {
  ProfileValue v = series_at(u, A, e);
  v.gr = 0.5 * ((e.re * v.j0 - 2.0 * v.c) - u * v.cu);
  v.gi = 0.5 * ((e.im * v.j0 - 2.0 * v.s) - u * v.su);
  v.gur = 0.0;
  v.gui = 0.0;
  if (A > 0.0) {
    const double h = (0.5 * u) / A; // (i u / 2) F_A = i h G
    v.gur = (-0.5 * (e.re * v.j1) - v.cu) + h * v.gi;
    v.gui = (-0.5 * (e.im * v.j1) - v.su) - h * v.gr;
  }
  return v;
}

// Everything the column loop reads.
struct Evaluation {
  double xr, yr, p;
  double A, a, kappa;                      // a = pi / |lambda z|, kappa = 2 a |r|: u = kappa rho
  double kc2;                              // (pi |N pix| / |lambda z|)^2
  double two_a, inv_z, two_ar, two_a_sign; // 2 a, 1 / z, 2 a r, 2 a sign(r)
  double sine_pos;                         // kSineScale * a
  double profile_pos;                      // kappa * kProfileScale
  double profile_k0;                       // node of interval 0
  int32_t profile_last;
  Cx e; // e^{iA}
  int32_t rows, cols;
  int64_t n;
  const double *profile;
  const double *row_c, *row_t, *col_c, *col_t;
  const double *bre, *bim; // the other particles' field B (Beside): I + 2 Re(conj(B) U)
  double h2, shift;        // Radial: the sample at sqrt(rho^2 + h2) + shift
  double w2, eps2, tau;    // Radial3: the window squared, the direction's blur, the node (-1, 0, 1)
  double extra;            // how far beyond a pixel's rho its samples lie
  double *out;
  double *jac;
};

// C, S at position t of the profile, their derivatives in t, and G = A dF/dA.
struct Read {
  double c, s, cu, su, gr, gi;
};

template <bool Derivatives> inline Read profile_read(const Evaluation &e, double t) {
  int32_t i = truncate_to_int32(t); // NaN gives INT32_MIN: clamped below
  i = i < 0 ? 0 : (i > e.profile_last ? e.profile_last : i);
  const double s = t - static_cast<double>(i);
  const double *c = e.profile + static_cast<int64_t>(i) * kStride;
  Read r;
  r.c = ((c[6] * s + c[4]) * s + c[2]) * s + c[0];
  r.s = ((c[7] * s + c[5]) * s + c[3]) * s + c[1];
  if (Derivatives) {
    r.cu = ((3.0 * c[6]) * s + 2.0 * c[4]) * s + c[2];
    r.su = ((3.0 * c[7]) * s + 2.0 * c[5]) * s + c[3];
    r.gr = ((c[14] * s + c[12]) * s + c[10]) * s + c[8];
    r.gi = ((c[15] * s + c[13]) * s + c[11]) * s + c[9];
  }
  return r;
}

// The column's pixels (and, with Jac, their derivatives), the profile tabulated or evaluated at
// each pixel's own u. With X = Im(e^{i phi} F), w the sincs' product (1 point-sampled):
// I = 1 - 4 A X w + 4 A^2 |F|^2; A F_A = (e^{iA} J0 - 2 F - u F_u) / 2 (from u F_u + 2 A F_A =
// e^{iA} J0 - 2 F, an integration by parts); x and y act through rho (u and phi) and the sincs,
// z through A, u, phi and kc (each ~ 1/z), r through A (~ r^2) and u (~ r). Beside, the term
// 2 Re(conj(B) U) = 4 A w Y, Y = Br X - Bi Qr (U = 2 A w (X - i Qr), Qr = Re(e^{i phi} F)), that
// the other particles' field B adds: |1 - U - B|^2 less what does not depend on this particle.
// Mode 0: the image; 1: beside B; 2: the field U itself, its real part into out, its imaginary
// part into jac; with 4 added, the sample of the radial rule (see radial_average) at
// rho_s = sqrt(rho^2 + h2) + shift along the pixel's direction, its x and y derivatives through
// d rho_s / d rho = rho / sqrt(rho^2 + h2); with 8 added, a sample of the three-point radial
// rule (see radial3_average), weighted.
template <bool Jac, bool Integrated, bool Table, int Mode>
void rows_from(const Evaluation &e, int32_t i, int32_t j0) {
  constexpr bool Beside = (Mode & 3) == 1, Field = (Mode & 3) == 2, Radial = (Mode & 4) != 0;
  constexpr bool Radial3 = (Mode & 8) != 0;
  const double dy = e.yr - static_cast<double>(i) * e.p;
  const double dy2 = dy * dy;
  const double cy = Integrated ? e.col_c[i] : 1.0;
  const double ty = Integrated ? e.col_t[i] * e.kc2 : 0.0;
  const double A = e.A, A4 = 4.0 * e.A, A2x4 = 4.0 * (e.A * e.A);
  const int64_t offset = static_cast<int64_t>(i) * e.rows;
  double *out = e.out + offset;
  for (int32_t j = j0; j < e.rows; ++j) {
    const double dx = e.xr - static_cast<double>(j) * e.p;
    const double rho2_c = dx * dx + dy2;
    const double q_c = Radial ? std::sqrt(rho2_c + e.h2) : 0.0;
    double rho = Radial ? q_c + e.shift : std::sqrt(rho2_c);
    double rho2 = Radial ? rho * rho : rho2_c;
    // Radial3: the node a3 = rho + tau t along the direction, blurred across it by h2; its weight
    // wk and the derivatives of g (the direction's c^2 s^2, softened at the centre) it moves with.
    double a3 = 0.0, wk = 1.0, wgx = 0.0, wgy = 0.0, kt = 0.0, dxn = 0.0, dyn = 0.0;
    double g_x = 0.0, g_y = 0.0;
    if (Radial3) {
      const double rc = rho;
      const double den = rho2_c + e.eps2;
      const double den2 = den * den;
      const double g = ((dx * dx) * dy2) / den2;
      const double t = std::sqrt(e.w2 * (0.15 + 0.2 * g));
      const double alpha = 1.0 / (3.6 + 4.8 * g);
      a3 = rc + e.tau * t;
      rho2 = a3 * a3 + e.h2;
      rho = std::sqrt(rho2);
      wk = e.tau != 0.0 ? alpha : 1.0 - 2.0 * alpha;
      const double den3 = den2 * den;
      g_x = ((2.0 * dx) * dy2) * (den - 2.0 * (dx * dx)) / den3;
      g_y = ((2.0 * dy) * (dx * dx)) * (den - 2.0 * dy2) / den3;
      const double dw = e.tau != 0.0 ? -4.8 * (alpha * alpha) : 9.6 * (alpha * alpha);
      wgx = dw * g_x;
      wgy = dw * g_y;
      kt = e.tau * ((0.1 * e.w2) / t);
      dxn = rc > 0.0 ? dx / rc : 0.0;
      dyn = rc > 0.0 ? dy / rc : 0.0;
    }
    const double u = e.kappa * rho;
    double C, S, Cu = 0.0, Su = 0.0, Gr = 0.0, Gi = 0.0;
    if (Table) {
      const Read r = profile_read<Jac>(e, e.profile_pos * rho - e.profile_k0);
      C = r.c;
      S = r.s;
      if (Jac) {
        Cu = r.cu * kProfileScale;
        Su = r.su * kProfileScale;
        Gr = r.gr;
        Gi = r.gi;
      }
    } else {
      const ProfileValue v = profile_at(u, A, e.e);
      C = v.c;
      S = v.s;
      Cu = v.cu;
      Su = v.su;
      Gr = v.gr;
      Gi = v.gi;
    }
    double sp, cp;
    sin_cos_lookup(e.sine_pos * rho2, &sp, &cp);
    const double X = C * sp + S * cp;
    const double M2 = C * C + S * S;
    const double cx = Integrated ? e.row_c[j] : 1.0;
    const double w = Integrated ? cx * cy : 1.0;
    const double Qr = C * cp - S * sp;
    const double br = Beside ? e.bre[offset + j] : 0.0;
    const double bi = Beside ? e.bim[offset + j] : 0.0;
    const double Y = Beside ? br * X - bi * Qr : 0.0;
    if (Field) {
      const double f = (2.0 * A) * w;
      out[j] = Radial3 ? wk * (f * X) : f * X;
      e.jac[offset + j] = Radial3 ? wk * -(f * Qr) : -(f * Qr);
      continue;
    }
    const double I0 = (1.0 - (A4 * X) * w) + A2x4 * M2;
    const double val = Beside ? I0 + (A4 * w) * Y : I0;
    out[j] = Radial3 ? wk * val : val;
    if (Jac) {
      const double Xu = Cu * sp + Su * cp;
      const double Mu = 2.0 * (C * Cu + S * Su);
      const double XA = Gr * sp + Gi * cp;
      const double MA = 2.0 * (C * Gr + S * Gi);
      double dI_du = A2x4 * Mu - (A4 * w) * Xu;
      double dI_dA = 4.0 * (A * (2.0 * M2 + MA)) - (4.0 * w) * (X + XA);
      double dI_dphi = -(A4 * w) * Qr;
      if (Beside) {
        const double Qu = Cu * cp - Su * sp;
        const double QA = Gr * cp - Gi * sp;
        dI_du = dI_du + (A4 * w) * (br * Xu - bi * Qu);
        dI_dA = dI_dA + (4.0 * w) * (Y + (br * XA - bi * QA));
        dI_dphi = dI_dphi + (A4 * w) * (br * Qr + bi * X);
      }
      const double radial = (rho > 0.0 ? e.kappa / rho : 0.0) * dI_du + e.two_a * dI_dphi;
      double gx = 0.0, gy = 0.0, gz = 0.0;
      if (Integrated) {
        const double tx = e.row_t[j] * e.kc2;
        const double ax = Beside ? A4 * (X - Y) : A4 * X;
        gx = ax * (tx * cy);
        gy = ax * (cx * ty);
        gz = ax * ((tx * (dx * dx)) * cy + cx * (ty * dy2));
      }
      const double phi = e.a * rho2;
      double *jac = e.jac + offset + j;
      const double jz = -e.inv_z * (((A * dI_dA + u * dI_du) + phi * dI_dphi) - gz);
      const double jr = e.two_ar * dI_dA + (e.two_a_sign * rho) * dI_du;
      if (Radial3) {
        const double ar = a3 * radial; // dI / d rho times d rho / d a3
        jac[0] = wk * (ar * (dxn + kt * g_x)) + wgx * val;
        jac[e.n] = wk * (ar * (dyn + kt * g_y)) + wgy * val;
        jac[2 * e.n] = wk * jz;
        jac[3 * e.n] = wk * jr;
      } else if (Radial) {
        const double sig = rho / q_c;
        jac[0] = (dx * sig) * radial;
        jac[e.n] = (dy * sig) * radial;
        jac[2 * e.n] = jz;
        jac[3 * e.n] = jr;
      } else {
        jac[0] = dx * radial - dx * gx;
        jac[e.n] = dy * radial - dy * gy;
        jac[2 * e.n] = jz;
        jac[3 * e.n] = jr;
      }
    }
  }
}

#if OPAQUE_X86
#define OPAQUE_AVX2 __attribute__((target("avx2")))

// Four rows at once with the operations of rows_from lane by lane (the same products and sums in
// the same order, sqrt, division, truncation, clamping and masking): both give the same bits.

OPAQUE_AVX2 inline __m256d mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
OPAQUE_AVX2 inline __m256d add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
OPAQUE_AVX2 inline __m256d sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
OPAQUE_AVX2 inline __m256d set1(double a) { return _mm256_set1_pd(a); }

// The sine node pairs at four indices: sines in lo, cosines in hi.
OPAQUE_AVX2 inline void node_pairs(const double *table, __m128i k, __m256d *lo, __m256d *hi) {
  const __m128d p0 = _mm_loadu_pd(table + 2 * _mm_cvtsi128_si32(k));
  const __m128d p1 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(k, 1));
  const __m128d p2 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(k, 2));
  const __m128d p3 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(k, 3));
  const __m256d a = _mm256_set_m128d(p2, p0);
  const __m256d b = _mm256_set_m128d(p3, p1);
  *lo = _mm256_unpacklo_pd(a, b);
  *hi = _mm256_unpackhi_pd(a, b);
}

// A pair of cubics (value and, with D, derivative in s) of two lanes from their coefficient
// blocks x and y: [f_x, g_x, f_y, g_y] with s = [s_x, s_x, s_y, s_y].
template <bool D>
OPAQUE_AVX2 inline void cubic_pair(const double *x, const double *y, __m256d s, __m256d *v,
                                   __m256d *d) {
  const __m256d x01 = _mm256_loadu_pd(x), x23 = _mm256_loadu_pd(x + 4);
  const __m256d y01 = _mm256_loadu_pd(y), y23 = _mm256_loadu_pd(y + 4);
  const __m256d c0 = _mm256_permute2f128_pd(x01, y01, 0x20);
  const __m256d c1 = _mm256_permute2f128_pd(x01, y01, 0x31);
  const __m256d c2 = _mm256_permute2f128_pd(x23, y23, 0x20);
  const __m256d c3 = _mm256_permute2f128_pd(x23, y23, 0x31);
  *v = add(mul(add(mul(add(mul(c3, s), c2), s), c1), s), c0);
  if (D) {
    *d = add(mul(add(mul(mul(set1(3.0), c3), s), mul(set1(2.0), c2)), s), c1);
  }
}

template <bool Jac, bool Integrated, int Mode>
OPAQUE_AVX2 void column_avx2(const Evaluation &e, int32_t i) {
  constexpr bool Beside = (Mode & 3) == 1, Field = (Mode & 3) == 2, Radial = (Mode & 4) != 0;
  constexpr bool Radial3 = (Mode & 8) != 0;
  const __m256d h2 = set1(e.h2), shift = set1(e.shift);
  const __m256d w2 = set1(e.w2), eps2 = set1(e.eps2), tau = set1(e.tau);
  const bool centre_node = e.tau == 0.0;
  const int32_t rows = e.rows;
  const int32_t groups = rows / 4;
  const __m256d xr = set1(e.xr), p = set1(e.p), one = set1(1.0), two = set1(2.0);
  const __m256d four = set1(4.0), zero = _mm256_setzero_pd(), sign = set1(-0.0);
  const __m256d A = set1(e.A), A4 = set1(4.0 * e.A), A2x4 = set1(4.0 * (e.A * e.A));
  const __m256d two_A = set1(2.0 * e.A);
  const __m256d profile_pos = set1(e.profile_pos), k0 = set1(e.profile_k0);
  const __m256d scale = set1(kProfileScale), kappa = set1(e.kappa), a = set1(e.a);
  const __m256d sine_pos = set1(e.sine_pos), step = set1(kSineStep);
  const __m256d sin3 = set1(kSin3), sin5 = set1(kSin5), cos2 = set1(kCos2), cos4 = set1(kCos4);
  const __m256d two_a = set1(e.two_a), neg_inv_z = set1(-e.inv_z), two_ar = set1(e.two_ar);
  const __m256d two_a_sign = set1(e.two_a_sign), kc2 = set1(e.kc2);
  const __m128i last = _mm_set1_epi32(e.profile_last), izero = _mm_setzero_si128();
  const __m128i mask = _mm_set1_epi32(static_cast<int32_t>(kSineMask));
  const double dys = e.yr - static_cast<double>(i) * e.p;
  const __m256d dy = set1(dys), dy2 = set1(dys * dys);
  const __m256d cy = set1(Integrated ? e.col_c[i] : 1.0);
  const __m256d ty = set1(Integrated ? e.col_t[i] * e.kc2 : 0.0);
  const int64_t offset = static_cast<int64_t>(i) * rows;
  const double *profile = e.profile;
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t j = 4 * g;
    const __m256d jd = _mm256_set_pd(j + 3.0, j + 2.0, j + 1.0, static_cast<double>(j));
    const __m256d dx = sub(xr, mul(jd, p));
    const __m256d rho2_c = add(mul(dx, dx), dy2);
    const __m256d q_c = Radial ? _mm256_sqrt_pd(add(rho2_c, h2)) : rho2_c;
    __m256d rho = Radial ? add(q_c, shift) : _mm256_sqrt_pd(rho2_c);
    __m256d rho2 = Radial ? mul(rho, rho) : rho2_c;
    __m256d a3 = zero, wk = one, wgx = zero, wgy = zero, kt = zero, dxn = zero, dyn = zero;
    __m256d g_x = zero, g_y = zero;
    if (Radial3) {
      const __m256d rc = rho;
      const __m256d den = add(rho2_c, eps2);
      const __m256d den2 = mul(den, den);
      const __m256d dx2 = mul(dx, dx);
      const __m256d g = _mm256_div_pd(mul(dx2, dy2), den2);
      const __m256d t3 = _mm256_sqrt_pd(mul(w2, add(set1(0.15), mul(set1(0.2), g))));
      const __m256d alpha = _mm256_div_pd(one, add(set1(3.6), mul(set1(4.8), g)));
      a3 = add(rc, mul(tau, t3));
      rho2 = add(mul(a3, a3), h2);
      rho = _mm256_sqrt_pd(rho2);
      wk = centre_node ? sub(one, mul(two, alpha)) : alpha;
      const __m256d den3 = mul(den2, den);
      g_x = _mm256_div_pd(mul(mul(mul(two, dx), dy2), sub(den, mul(two, dx2))), den3);
      g_y = _mm256_div_pd(mul(mul(mul(two, dy), dx2), sub(den, mul(two, dy2))), den3);
      const __m256d aa = mul(alpha, alpha);
      const __m256d dw = centre_node ? mul(set1(9.6), aa) : mul(set1(-4.8), aa);
      wgx = mul(dw, g_x);
      wgy = mul(dw, g_y);
      kt = mul(tau, _mm256_div_pd(mul(set1(0.1), w2), t3));
      const __m256d positive = _mm256_cmp_pd(rc, zero, _CMP_GT_OQ);
      dxn = _mm256_and_pd(positive, _mm256_div_pd(dx, rc));
      dyn = _mm256_and_pd(positive, _mm256_div_pd(dy, rc));
    }
    const __m256d t = sub(mul(profile_pos, rho), k0);
    __m128i k = _mm256_cvttpd_epi32(t);
    k = _mm_min_epi32(_mm_max_epi32(k, izero), last);
    const __m256d s = sub(t, _mm256_cvtepi32_pd(k));
    const double *q0 = profile + kStride * static_cast<int64_t>(_mm_cvtsi128_si32(k));
    const double *q1 = profile + kStride * static_cast<int64_t>(_mm_extract_epi32(k, 1));
    const double *q2 = profile + kStride * static_cast<int64_t>(_mm_extract_epi32(k, 2));
    const double *q3 = profile + kStride * static_cast<int64_t>(_mm_extract_epi32(k, 3));
    const __m256d sA = _mm256_unpacklo_pd(s, s);
    const __m256d sB = _mm256_unpackhi_pd(s, s);
    __m256d VA, VB, DA, DB;
    cubic_pair<Jac>(q0, q2, sA, &VA, &DA);
    cubic_pair<Jac>(q1, q3, sB, &VB, &DB);
    const __m256d C = _mm256_unpacklo_pd(VA, VB);
    const __m256d S = _mm256_unpackhi_pd(VA, VB);
    const __m256d ts = mul(sine_pos, rho2);
    const __m128i ki = _mm256_cvttpd_epi32(ts);
    const __m256d d = mul(sub(ts, _mm256_cvtepi32_pd(ki)), step);
    const __m256d w2 = mul(d, d);
    const __m256d sd = sub(d, mul(mul(d, w2), sub(sin3, mul(w2, sin5))));
    const __m256d cd = sub(one, mul(w2, sub(cos2, mul(w2, cos4))));
    __m256d sn, cs;
    node_pairs(g_sine.v, _mm_and_si128(ki, mask), &sn, &cs);
    const __m256d sp = add(mul(sn, cd), mul(cs, sd));
    const __m256d cp = sub(mul(cs, cd), mul(sn, sd));
    const __m256d X = add(mul(C, sp), mul(S, cp));
    const __m256d M2 = add(mul(C, C), mul(S, S));
    const __m256d cx = Integrated ? _mm256_loadu_pd(e.row_c + j) : one;
    const __m256d w = Integrated ? mul(cx, cy) : one;
    const __m256d Qr = sub(mul(C, cp), mul(S, sp));
    const __m256d br = Beside ? _mm256_loadu_pd(e.bre + offset + j) : zero;
    const __m256d bi = Beside ? _mm256_loadu_pd(e.bim + offset + j) : zero;
    const __m256d Y = Beside ? sub(mul(br, X), mul(bi, Qr)) : zero;
    if (Field) {
      const __m256d f = mul(two_A, w);
      const __m256d re = mul(f, X), im = _mm256_xor_pd(mul(f, Qr), sign);
      _mm256_storeu_pd(e.out + offset + j, Radial3 ? mul(wk, re) : re);
      _mm256_storeu_pd(e.jac + offset + j, Radial3 ? mul(wk, im) : im);
      continue;
    }
    const __m256d I0 = add(sub(one, mul(mul(A4, X), w)), mul(A2x4, M2));
    const __m256d val = Beside ? add(I0, mul(mul(A4, w), Y)) : I0;
    _mm256_storeu_pd(e.out + offset + j, Radial3 ? mul(wk, val) : val);
    if (Jac) {
      __m256d GA, GB, unused;
      cubic_pair<false>(q0 + 8, q2 + 8, sA, &GA, &unused);
      cubic_pair<false>(q1 + 8, q3 + 8, sB, &GB, &unused);
      const __m256d Gr = _mm256_unpacklo_pd(GA, GB);
      const __m256d Gi = _mm256_unpackhi_pd(GA, GB);
      const __m256d Cu = mul(_mm256_unpacklo_pd(DA, DB), scale);
      const __m256d Su = mul(_mm256_unpackhi_pd(DA, DB), scale);
      const __m256d u = mul(kappa, rho);
      const __m256d Xu = add(mul(Cu, sp), mul(Su, cp));
      const __m256d Mu = mul(two, add(mul(C, Cu), mul(S, Su)));
      const __m256d XA = add(mul(Gr, sp), mul(Gi, cp));
      const __m256d MA = mul(two, add(mul(C, Gr), mul(S, Gi)));
      const __m256d A4w = mul(A4, w);
      __m256d dI_du = sub(mul(A2x4, Mu), mul(A4w, Xu));
      __m256d dI_dA = sub(mul(four, mul(A, add(mul(two, M2), MA))), mul(mul(four, w), add(X, XA)));
      __m256d dI_dphi = mul(_mm256_xor_pd(A4w, sign), Qr);
      if (Beside) {
        const __m256d Qu = sub(mul(Cu, cp), mul(Su, sp));
        const __m256d QA = sub(mul(Gr, cp), mul(Gi, sp));
        dI_du = add(dI_du, mul(A4w, sub(mul(br, Xu), mul(bi, Qu))));
        dI_dA = add(dI_dA, mul(mul(four, w), add(Y, sub(mul(br, XA), mul(bi, QA)))));
        dI_dphi = add(dI_dphi, mul(A4w, add(mul(br, Qr), mul(bi, X))));
      }
      const __m256d inside = _mm256_cmp_pd(rho, zero, _CMP_GT_OQ);
      const __m256d kr = _mm256_and_pd(inside, _mm256_div_pd(kappa, rho));
      const __m256d radial = add(mul(kr, dI_du), mul(two_a, dI_dphi));
      __m256d gx = zero, gy = zero, gz = zero;
      if (Integrated) {
        const __m256d tx = mul(_mm256_loadu_pd(e.row_t + j), kc2);
        const __m256d ax = Beside ? mul(A4, sub(X, Y)) : mul(A4, X);
        gx = mul(ax, mul(tx, cy));
        gy = mul(ax, mul(cx, ty));
        gz = mul(ax, add(mul(mul(tx, mul(dx, dx)), cy), mul(cx, mul(ty, dy2))));
      }
      const __m256d phi = mul(a, rho2);
      double *jac = e.jac + offset + j;
      const __m256d jz =
          mul(neg_inv_z, sub(add(add(mul(A, dI_dA), mul(u, dI_du)), mul(phi, dI_dphi)), gz));
      const __m256d jr = add(mul(two_ar, dI_dA), mul(mul(two_a_sign, rho), dI_du));
      if (Radial3) {
        const __m256d ar = mul(a3, radial);
        _mm256_storeu_pd(jac, add(mul(wk, mul(ar, add(dxn, mul(kt, g_x)))), mul(wgx, val)));
        _mm256_storeu_pd(jac + e.n, add(mul(wk, mul(ar, add(dyn, mul(kt, g_y)))), mul(wgy, val)));
        _mm256_storeu_pd(jac + 2 * e.n, mul(wk, jz));
        _mm256_storeu_pd(jac + 3 * e.n, mul(wk, jr));
      } else if (Radial) {
        const __m256d sig = _mm256_div_pd(rho, q_c);
        _mm256_storeu_pd(jac, mul(mul(dx, sig), radial));
        _mm256_storeu_pd(jac + e.n, mul(mul(dy, sig), radial));
        _mm256_storeu_pd(jac + 2 * e.n, jz);
        _mm256_storeu_pd(jac + 3 * e.n, jr);
      } else {
        _mm256_storeu_pd(jac, sub(mul(dx, radial), mul(dx, gx)));
        _mm256_storeu_pd(jac + e.n, sub(mul(dy, radial), mul(dy, gy)));
        _mm256_storeu_pd(jac + 2 * e.n, jz);
        _mm256_storeu_pd(jac + 3 * e.n, jr);
      }
    }
  }
  rows_from<Jac, Integrated, true, Mode>(e, i, 4 * groups);
}

bool avx2_supported() { return __builtin_cpu_supports("avx2") != 0; }
#endif

bool g_scalar_forced = false;

// Whether every sine position of column i stays below 2^31, with room for rounding.
bool sine_positions_direct(const Evaluation &e, int32_t i) {
  const double dy = e.yr - static_cast<double>(i) * e.p;
  const double dlast = e.xr - static_cast<double>(e.rows - 1) * e.p;
  const double dx2 = std::fmax(e.xr * e.xr, dlast * dlast);
  const double reach = std::sqrt(dx2 + dy * dy) + e.extra; // radial samples lie further out
  return std::fabs(e.sine_pos) * (reach * reach) < 2147483648.0 * 0.999;
}

template <bool Jac, bool Integrated, bool Table, int Mode> void columns(const Evaluation &e) {
#if OPAQUE_X86
  const bool avx2 = Table && !g_scalar_forced && avx2_supported();
#endif
  for (int32_t i = 0; i < e.cols; ++i) {
#if OPAQUE_X86
    if (avx2 && sine_positions_direct(e, i)) {
      column_avx2<Jac, Integrated, Mode>(e, i);
      continue;
    }
#endif
    rows_from<Jac, Integrated, Table, Mode>(e, i, 0);
  }
}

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

// Intervals [0, count) of the profile from node k0 on: each quantity's cubic Hermite interpolant
// from its values and slopes at the interval's two nodes.
void fill_profile(double *table, double k0, int64_t count, double A, Cx e) {
  const double h = 1.0 / kProfileScale;
  ProfileValue lo = profile_at(k0 * h, A, e);
  for (int64_t k = 0; k < count; ++k) {
    const ProfileValue hi = profile_at((k0 + static_cast<double>(k + 1)) * h, A, e);
    double *c = table + k * kStride;
    const double f0[4] = {lo.c, lo.s, lo.gr, lo.gi};
    const double f1[4] = {hi.c, hi.s, hi.gr, hi.gi};
    const double m0[4] = {h * lo.cu, h * lo.su, h * lo.gur, h * lo.gui};
    const double m1[4] = {h * hi.cu, h * hi.su, h * hi.gur, h * hi.gui};
    for (int q = 0; q < 4; ++q) {
      double *b = c + 8 * (q / 2) + (q % 2);
      b[0] = f0[q];
      b[2] = m0[q];
      b[4] = (3.0 * (f1[q] - f0[q]) - 2.0 * m0[q]) - m1[q];
      b[6] = (2.0 * (f0[q] - f1[q]) + m0[q]) + m1[q];
    }
    lo = hi;
  }
}

template <int Mode>
void evaluate_with(const Evaluation &e, bool integrated, bool derivatives, bool table) {
  if (derivatives) {
    if (integrated) {
      table ? columns<true, true, true, Mode>(e) : columns<true, true, false, Mode>(e);
    } else {
      table ? columns<true, false, true, Mode>(e) : columns<true, false, false, Mode>(e);
    }
  } else if (integrated) {
    table ? columns<false, true, true, Mode>(e) : columns<false, true, false, Mode>(e);
  } else {
    table ? columns<false, false, true, Mode>(e) : columns<false, false, false, Mode>(e);
  }
}

// With field, the field U (real part into out, imaginary into jac) in place of the image.
void evaluate(const Evaluation &e, bool integrated, bool derivatives, bool table,
              bool field = false, int radial = 0) {
  if (radial == 3) {
    if (field) {
      evaluate_with<10>(e, false, false, table);
    } else if (e.bre != nullptr) {
      evaluate_with<9>(e, false, derivatives, table);
    } else {
      evaluate_with<8>(e, false, derivatives, table);
    }
  } else if (radial != 0) {
    if (field) {
      evaluate_with<6>(e, false, false, table);
    } else if (e.bre != nullptr) {
      evaluate_with<5>(e, false, derivatives, table);
    } else {
      evaluate_with<4>(e, false, derivatives, table);
    }
  } else if (field) {
    evaluate_with<2>(e, integrated, false, table);
  } else if (e.bre != nullptr) {
    evaluate_with<1>(e, integrated, derivatives, table);
  } else {
    evaluate_with<0>(e, integrated, derivatives, table);
  }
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

void force_opaque_scalar_loop(bool scalar) { g_scalar_forced = scalar; }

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
