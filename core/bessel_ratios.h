// Bessel ratios J_n(u)/u^n (n = 1, 2, 3) and the sinc pair of the derivatives: the series and
// asymptotic expansions that the Jacobian's radial table and its per-axis factors are built from.
#ifndef ZERPINA_CORE_BESSEL_RATIOS_H
#define ZERPINA_CORE_BESSEL_RATIOS_H

#include <cmath>

namespace zerpina {

namespace ratios {

constexpr double kInvPi = 0.3183098861837907;

// Bessel ratios F_n(u) = J_n(u) / u^n, n = 1, 2, 3.
// Below kSeriesLimit: the power series in u^2, whose terms (at most ~4e3 at u = 14) cost a few
// 1e-13 in cancellation; above it: the Hankel expansions of J0 and J1, truncated where their
// terms fall below 4e-13 at u = 14, and the recurrences J2 = 2 J1/u - J0, J3 = 4 J2/u - J1.
constexpr double kSeriesLimit = 14.0;
constexpr int kSeriesTerms = 32; // the last term at u = 14 is about 1e-17
constexpr int kHankelTerms = 11;

struct SeriesCoefficients {
  double c[3][kSeriesTerms]; // F_n(u) = sum_k c[n-1][k] u^(2k)
};

constexpr SeriesCoefficients make_series() {
  SeriesCoefficients s{};
  for (int n = 1; n <= 3; ++n) {
    double c = 1.0;
    for (int k = 1; k <= n; ++k) {
      c /= 2.0 * k; // 1 / (2^n n!)
    }
    for (int k = 0; k < kSeriesTerms; ++k) {
      s.c[n - 1][k] = c;
      c = -c / (4.0 * (k + 1) * (k + 1 + n));
    }
  }
  return s;
}

struct HankelCoefficients {
  // J_n(u) = sqrt(2/(pi u)) (P_n cos chi - Q_n sin chi), P_n = sum_m p[n][m] u^(-2m),
  // Q_n = (1/u) sum_m q[n][m] u^(-2m).
  double p[2][kHankelTerms];
  double q[2][kHankelTerms];
};

constexpr HankelCoefficients make_hankel() {
  HankelCoefficients h{};
  for (int n = 0; n < 2; ++n) {
    const double mu = 4.0 * n * n;
    double b = 1.0; // b_k = prod_{j<=k} (mu - (2j-1)^2) / (k! 8^k)
    for (int k = 0; k < 2 * kHankelTerms; ++k) {
      const int m = k / 2;
      const double sign = (m % 2 == 0) ? 1.0 : -1.0;
      if (k % 2 == 0) {
        h.p[n][m] = sign * b;
      } else {
        h.q[n][m] = sign * b;
      }
      const double odd = 2.0 * (k + 1) - 1.0;
      b = b * (mu - odd * odd) / ((k + 1) * 8.0);
    }
  }
  return h;
}

constexpr SeriesCoefficients kSeries = make_series();
constexpr HankelCoefficients kHankel = make_hankel();

// sinc(v) = sum_k s[k] v^(2k), t(v) = sinc'(v)/v = sum_k t[k] v^(2k); used below v = 1.
constexpr int kSincTerms = 11;
struct SincCoefficients {
  double s[kSincTerms];
  double t[kSincTerms];
};

constexpr SincCoefficients make_sinc() {
  SincCoefficients c{};
  double f = 1.0; // (-1)^k / (2k+1)!
  for (int k = 0; k < kSincTerms + 1; ++k) {
    if (k < kSincTerms) {
      c.s[k] = f;
    }
    if (k >= 1) {
      c.t[k - 1] = 2.0 * k * f; // d/dv of v^(2k) over v
    }
    f = -f / ((2.0 * k + 2.0) * (2.0 * k + 3.0));
  }
  return c;
}

constexpr SincCoefficients kSinc = make_sinc();

template <int K> inline double horner(const double (&c)[K], double x) {
  double v = c[K - 1];
  for (int k = K - 2; k >= 0; --k) {
    v = v * x + c[k];
  }
  return v;
}

// The first Terms coefficients only: the rest are below 1e-16 of the sum for small arguments.
template <int Terms, int K> inline double horner_first(const double (&c)[K], double x) {
  static_assert(Terms <= K, "more terms than coefficients");
  double v = c[Terms - 1];
  for (int k = Terms - 2; k >= 0; --k) {
    v = v * x + c[k];
  }
  return v;
}

// The three series with Terms terms each.
template <int Terms, bool WithR3>
inline void series(double v, double *jinc, double *q, double *r3) {
  *jinc = horner_first<Terms>(kSeries.c[0], v);
  *q = horner_first<Terms>(kSeries.c[1], v);
  if (WithR3) {
    *r3 = horner_first<Terms>(kSeries.c[2], v);
  }
}

struct Ratios {
  double jinc; // J1(u)/u
  double q;    // J2(u)/u^2
  double r3;   // J3(u)/u^3, only when asked for
};

// u >= 0; NaN and infinity give NaN.
template <bool WithR3> inline Ratios bessel_ratios(double u) {
  Ratios r{0.0, 0.0, 0.0};
  if (u < kSeriesLimit) {
    // Fewer terms where they suffice: the first omitted one is below 2e-16 at u = 3 and 7.
    const double v = u * u;
    if (u < 3.0) {
      series<13, WithR3>(v, &r.jinc, &r.q, &r.r3);
    } else if (u < 7.0) {
      series<20, WithR3>(v, &r.jinc, &r.q, &r.r3);
    } else {
      series<kSeriesTerms, WithR3>(v, &r.jinc, &r.q, &r.r3);
    }
    return r;
  }
  const double iu = 1.0 / u;
  const double z = iu * iu;
  const double sn = std::sin(u);
  const double cs = std::cos(u);
  // cos and sin of u - pi/4, times sqrt(2), from the accurately reduced sin u and cos u.
  const double plus = cs + sn;
  const double minus = sn - cs;
  const double amp = std::sqrt(iu * kInvPi);
  const double j0 = amp * (horner(kHankel.p[0], z) * plus - (iu * horner(kHankel.q[0], z)) * minus);
  const double j1 = amp * (horner(kHankel.p[1], z) * minus + (iu * horner(kHankel.q[1], z)) * plus);
  const double j2 = 2.0 * j1 * iu - j0;
  r.jinc = j1 * iu;
  r.q = j2 * z;
  if (WithR3) {
    r.r3 = (4.0 * j2 * iu - j1) * z * iu;
  }
  return r;
}

// sinc(v) and t(v) = sinc'(v)/v, both even; t(0) = -1/3.
inline void sinc_pair(double v, double *c, double *t) {
  v = std::fabs(v);
  if (v < 1.0) {
    const double w = v * v;
    *c = horner(kSinc.s, w);
    *t = horner(kSinc.t, w);
    return;
  }
  const double s = std::sin(v);
  const double co = std::cos(v);
  *c = s / v;
  *t = (v * co - s) / (v * v * v);
}

} // namespace ratios

} // namespace zerpina

#endif
