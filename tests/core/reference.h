// Independent evaluations of the model for the tests: a plain one with the same arithmetic as
// the core (bit for bit) and one with exact functions in long double (accuracy).
#ifndef ZERPINA_TESTS_CORE_REFERENCE_H
#define ZERPINA_TESTS_CORE_REFERENCE_H

#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ref {

using zerpina::ModelParams;

constexpr bool kWindows = ZERPINA_FLAVOUR_WINDOWS != 0;
constexpr double kPi = 3.141592653589793;
constexpr double k2Pi = 6.283185307179586;
constexpr int32_t kSinCount = 65536;
constexpr int32_t kSincCount = 16384;
constexpr int32_t kJ1cCount = 131072;

// J1 approximation, rational below 8 and asymptotic from 8 on, Horner from the top power.
inline double rational_j1(double x) {
  const double w = x * x;
  const double P = ((((-30.16036606 * w + 15704.4826) * w + -2972611.439) * w + 242396853.1) * w +
                    -7895059235.0) *
                       w +
                   72362614232.0;
  const double Q =
      w * ((((w + 376.9991397) * w + 99447.43394) * w + 18583304.74) * w + 2300535178.0) +
      144725228442.0;
  return (P * x) / Q;
}

inline double asymptotic_j1(double x) {
  const double y = 8.0 / x;
  const double z = y * y;
  const double phi = x - 2.356194491;
  const double s = std::sqrt(0.636619772 / x);
  const double P1 =
      (((-2.40337019e-07 * z + 2.457520174e-06) * z + -3.516396496e-05) * z + 0.00183105) * z + 1.0;
  const double Q1 =
      (((1.05787412e-07 * z + -8.8228987e-07) * z + 8.449199096e-06) * z + -0.0002002690873) * z +
      0.04687499995;
  return (P1 * std::cos(phi) - Q1 * (y * std::sin(phi))) * s;
}

inline double j1(double x) { return x < 8.0 ? rational_j1(x) : asymptotic_j1(x); }

// Generators with each flavour's handling of NaN arguments.
inline double sinc(double u) {
  if (kWindows) {
    return std::fabs(u) < 1e-12 ? 1.0 : std::sin(u) / u;
  }
  return std::fabs(u) >= 1e-12 ? std::sin(u) / u : 1.0;
}

inline double jinc(double u) {
  if (kWindows) {
    return u < 1e-12 ? 0.5 : j1(u) / u;
  }
  return u >= 1e-12 ? j1(u) / u : 0.5;
}

struct Table {
  std::vector<double> e;
  double scale;
};

inline Table build(int32_t count, double range, double (*f)(double)) {
  Table t{std::vector<double>(static_cast<std::size_t>(count)), static_cast<double>(count) / range};
  for (int32_t i = 0; i < count; ++i) {
    t.e[static_cast<std::size_t>(i)] = f(static_cast<double>(i) / t.scale);
  }
  return t;
}

inline double sine(double u) { return std::sin(u); }

// Masked interpolated read; positions of 2^31 or more are first reduced by whole table periods.
inline double lookup(const Table &table, double t) {
  const double n = static_cast<double>(table.e.size());
  if (t >= 2147483648.0) {
    t -= std::floor(t / n) * n; // exact: n is a power of two
  }
  const int32_t i = (t > -2147483649.0 && t < 2147483648.0) ? static_cast<int32_t>(t) : INT32_MIN;
  const uint32_t mask = static_cast<uint32_t>(table.e.size() - 1);
  const double lo = table.e[static_cast<uint32_t>(i) & mask];
  const double hi = table.e[(static_cast<uint32_t>(i) + 1u) & mask];
  const double di = static_cast<double>(i);
  return ((di + 1.0) - t) * lo + (t - di) * hi;
}

struct Geometry {
  double lz, inv, kj, ks, A, p, kc, x0, y0, dxmax, dymax;
  bool integrated;
};

// The coefficients as the flavour forms them, before magnitudes are taken.
inline Geometry geometry(const ModelParams &m) {
  Geometry g{};
  g.lz = m.lambda * m.z;
  g.inv = 1.0 / g.lz;
  g.kj = kWindows ? (m.r * k2Pi) / g.lz : (m.r * k2Pi) * g.inv;
  g.ks = kWindows ? kPi / g.lz : kPi * g.inv;
  g.A = kWindows ? ((m.r * kPi) * m.r) / g.lz : (m.r * m.r) * g.ks;
  g.p = 1.0 < m.N ? m.N * m.pix : m.pix;
  g.integrated = kWindows ? !(m.N == 0.0) : !(m.N == 0.0) && !std::isnan(m.N);
  g.kc = kWindows ? ((m.N * kPi) * m.pix) / g.lz : ((m.N * m.pix) * kPi) * g.inv;
  g.x0 = std::floor(-static_cast<double>(m.rows) * 0.5) * g.p;
  g.y0 = std::floor(-static_cast<double>(m.cols) * 0.5) * g.p;
  g.dxmax = std::max(std::fabs(m.x - g.x0),
                     std::fabs((m.x - g.x0) - static_cast<double>(m.rows - 1) * g.p));
  g.dymax = std::max(std::fabs(m.y - g.y0),
                     std::fabs((m.y - g.y0) - static_cast<double>(m.cols - 1) * g.p));
  return g;
}

// Range of a table of count entries for arguments up to largest * k, with one pitch of margin,
// widened where the farthest position would reach the last interval.
inline double fitted_range(int32_t count, double largest, double margin, double k) {
  double range = (largest + margin) * k;
  if ((static_cast<double>(count) / range * k) * largest >= static_cast<double>(count - 1)) {
    range = (largest * k) * (static_cast<double>(count) / static_cast<double>(count - 2));
  }
  return range;
}

struct Result {
  std::vector<double> image;
  double j1c_range;
  double sinc_range; // only set in the pixel-integrated mode
};

// A table whose range is 0 (or whose scale overflows) holds only the function's value at 0.
inline Table build_fitted(int32_t count, double range, double (*f)(double), double at_zero) {
  if (static_cast<double>(count) / range == HUGE_VAL) {
    return Table{std::vector<double>(static_cast<std::size_t>(count), at_zero), 0.0};
  }
  return build(count, range, f);
}

// The model as described, evaluated serially with its own full tables, every table on the
// magnitudes of the coefficients and the sine's sign in the amplitude.
inline Result model(const ModelParams &m) {
  const Geometry g = geometry(m);
  Result res{std::vector<double>(static_cast<std::size_t>(std::max(m.rows, 0)) *
                                 static_cast<std::size_t>(std::max(m.cols, 0))),
             0.0, 0.0};
  const double kj = std::fabs(g.kj), ks = std::fabs(g.ks), kc = std::fabs(g.kc);
  const double A = g.ks < 0.0 ? -g.A : g.A;
  const double D = std::sqrt(g.dxmax * g.dxmax + g.dymax * g.dymax);
  res.j1c_range = fitted_range(kJ1cCount, D, std::fabs(g.p), kj);
  const Table sint = build(kSinCount, k2Pi, sine);
  const Table j1ct = build_fitted(kJ1cCount, res.j1c_range, jinc, 0.5);
  Table sinct{};
  if (g.integrated) {
    res.sinc_range = fitted_range(kSincCount, std::max(g.dxmax, g.dymax), std::fabs(g.p), kc);
    sinct = build_fitted(kSincCount, res.sinc_range, sinc, 1.0);
  }
  for (int32_t i = 0; i < m.cols; ++i) {
    const double dy = m.y - (static_cast<double>(i) * g.p + g.y0);
    for (int32_t j = 0; j < m.rows; ++j) {
      const double jp = static_cast<double>(j) * g.p;
      const double dx = kWindows ? m.x - (jp + g.x0) : (m.x - g.x0) - jp;
      const double rho2 = dx * dx + dy * dy;
      const double rho = std::sqrt(rho2);
      const double J = lookup(j1ct, kWindows ? (rho * kj) * j1ct.scale : (j1ct.scale * kj) * rho);
      const double S = lookup(sint, kWindows ? (rho2 * ks) * sint.scale : (sint.scale * ks) * rho2);
      double v;
      if (!g.integrated) {
        v = (A * J) * S;
      } else {
        const double Cy = lookup(sinct, std::fabs(dy * kc) * sinct.scale);
        const double Cx = lookup(sinct, std::fabs(kc * dx) * sinct.scale);
        v = kWindows ? (((A * J) * S) * Cy) * Cx : (((A * Cy) * J) * S) * Cx;
      }
      res.image[static_cast<std::size_t>(i) * static_cast<std::size_t>(m.rows) +
                static_cast<std::size_t>(j)] = v;
    }
  }
  return res;
}

// The model with exact functions in long double, on the same pixel grid.
inline std::vector<long double> exact_model(const ModelParams &m) {
  using L = long double;
  const L pi = 3.141592653589793238462643383279502884L;
  const L lz = static_cast<L>(m.lambda) * m.z;
  const L A = pi * m.r * m.r / lz, kj = 2 * pi * m.r / lz, ks = pi / lz;
  const L kc = pi * m.N * m.pix / lz;
  const bool integrated = !(m.N == 0.0) && !std::isnan(m.N);
  const L p = 1.0 < m.N ? static_cast<L>(m.N) * m.pix : static_cast<L>(m.pix);
  const L x0 = std::floor(-static_cast<L>(m.rows) / 2) * p;
  const L y0 = std::floor(-static_cast<L>(m.cols) / 2) * p;
  // jinc is even; the Bessel function of the library takes non-negative arguments only.
  auto jinc_exact = [](L u) {
    u = std::fabs(u);
    return u == 0 ? 0.5L : std::cyl_bessel_j(1.0L, u) / u;
  };
  auto sinc_exact = [](L u) { return u == 0 ? 1.0L : std::sin(u) / u; };
  std::vector<long double> out(static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols));
  for (int32_t i = 0; i < m.cols; ++i) {
    const L dy = m.y - (y0 + i * p);
    for (int32_t j = 0; j < m.rows; ++j) {
      const L dx = m.x - (x0 + j * p);
      const L rho2 = dx * dx + dy * dy;
      // The phase is reduced by whole periods in long double before the sine.
      L phase = ks * rho2;
      phase -= std::floor(phase / (2 * pi)) * (2 * pi);
      L v = A * jinc_exact(kj * std::sqrt(rho2)) * std::sin(phase);
      if (integrated) {
        v *= sinc_exact(std::fabs(kc * dx)) * sinc_exact(std::fabs(kc * dy));
      }
      out[static_cast<std::size_t>(i) * static_cast<std::size_t>(m.rows) +
          static_cast<std::size_t>(j)] = v;
    }
  }
  return out;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace ref

#endif
