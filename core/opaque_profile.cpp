// The opaque disc's radial Fresnel profile F(u; A) = int_0^1 s e^{i A s^2} J0(u s) ds = C + i S
// from its Lommel series, and the table of cubic Hermite interpolants the pixels read.
//
// F comes from its Lommel series, summed at nodes in u from Bessel values of the node alone
// (Miller's backward recurrence, normalised by J0 + 2 sum J_2k = 1, or the upward recurrence from
// J0 and J1 far from the particle). Outside the shadow (u >= 2A, or any u while A <=
// kSeriesSwitch), with w = -i 2A / u:
//   F = (e^{iA} / u) sum_n w^n J_{n+1}(u),   F_u = -(e^{iA} / u) sum_n w^n J_{n+2}(u);
// inside it (u < 2A, A > kSeriesSwitch), with v = -i u / 2A:
//   F = (i / 2A) [e^{-i u^2 / 4A} - e^{iA} sum_n v^n J_n(u)],   F_u = i (e^{iA} J1 - u F) / 2A.
// Each series' ratio is r / rho or rho / r, so it converges geometrically away from the shadow's
// edge and, at it, as fast as J_n(u) falls past n = u.
#include "opaque_profile.h"
#include "bessel_ratios.h"

#include <cmath>

namespace zerpina {
namespace opaque_parts {

namespace {

// Above this A the shadow's inside takes the series in rho / r: the series in r / rho there
// cancels to about e^A of its terms.
constexpr double kSeriesSwitch = 4.0;
// Miller's recurrence is rescaled before it could overflow.
constexpr double kRescaleAbove = 1e200;
constexpr double kRescaleBy = 1e-200;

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

} // namespace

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

} // namespace opaque_parts
} // namespace zerpina
