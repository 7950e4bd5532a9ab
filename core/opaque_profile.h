// The opaque disc's radial profile as the image's kernels read it: its values at one u, the
// layout of its table of cubics (not installed).
#ifndef ZERPINA_CORE_OPAQUE_PROFILE_H
#define ZERPINA_CORE_OPAQUE_PROFILE_H

#include <cstdint>

namespace zerpina {
namespace opaque_parts {

// Nodes of the profile per unit of u.
constexpr double kProfileScale = 8.0;
// An interval's cubics in its offset s: C and S interleaved (C0 S0 C1 S1 C2 S2 C3 S3), then those
// of G = A dF/dA likewise.
constexpr int kStride = 16;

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

// The profile at one u with G = A dF/dA and its u-slope (see opaque_profile.cpp); e = e^{iA}.
ProfileValue profile_at(double u, double A, Cx e);

// Intervals [0, count) of the profile from node k0 on: each quantity's cubic Hermite interpolant
// from its values and slopes at the interval's two nodes (kStride doubles an interval).
void fill_profile(double *table, double k0, int64_t count, double A, Cx e);

} // namespace opaque_parts
} // namespace zerpina

#endif
