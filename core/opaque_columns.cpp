// The opaque image's pixels column by column: sin and cos of the phase from 1024 nodes of one
// period and a short Taylor series, the profile read from its table or evaluated, a scalar loop
// and an AVX2 one that give the same bits.
#include "opaque_columns.h"
#include "avx2_lanes.h"
#include "lookup_table.h"
#include "seams.h"

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define OPAQUE_X86 1
#else
#define OPAQUE_X86 0
#endif

namespace zerpina {
namespace opaque_parts {

namespace {

constexpr uint32_t kSineMask = kSineCount - 1;
const double kSineStep = (2.0 * kPi) / static_cast<double>(kSineCount);
const double kSin3 = 1.0 / 6.0;
const double kSin5 = 1.0 / 120.0;
const double kCos2 = 0.5;
const double kCos4 = 1.0 / 24.0;

// Sine and cosine at the nodes, kept for the module's life and filled at load.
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

using avx2::add;
using avx2::mul;
using avx2::node_pairs;
using avx2::set1;
using avx2::sub;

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

} // namespace

void evaluate(const Evaluation &e, bool integrated, bool derivatives, bool table, bool field,
              int radial) {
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

} // namespace opaque_parts

void force_opaque_scalar_loop(bool scalar) { opaque_parts::g_scalar_forced = scalar; }

} // namespace zerpina
