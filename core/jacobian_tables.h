// The derivatives' tables: the sine nodes kept for the module's life, the call's radial table of
// jinc and q and its axes' sinc pairs, their blocks and their fills over a team (not installed).
#ifndef ZERPINA_CORE_JACOBIAN_TABLES_H
#define ZERPINA_CORE_JACOBIAN_TABLES_H

#include <cstddef>
#include <cstdint>

#include "jacobian.h"

namespace zerpina {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// Sine and cosine at the nodes of one period, kept for the module's life: few enough (16 KB) to
// stay in the core's first-level cache. Between nodes, the angle sum with the Taylor series of the
// small step d (|d| < 2 pi / 1024; the first omitted terms are below 1e-16).
constexpr int32_t kSineCount = 1024;
constexpr uint32_t kSineMask = kSineCount - 1;
const double kSineScale = static_cast<double>(kSineCount) / kTwoPi;
const double kSineStep = kTwoPi / static_cast<double>(kSineCount);
const double kSin3 = 1.0 / 6.0;
const double kSin5 = 1.0 / 120.0;
const double kCos2 = 0.5;
const double kCos4 = 1.0 / 24.0;

// Radial table: entries per unit of u, and the most entries a call may use.
constexpr double kRadialScale = 32.0;
constexpr int64_t kRadialMaxEntries = int64_t(1) << 18;
// An interval's cubic in its offset s: a0 + s (a1 + s (a2 + s a3)) for jinc, b likewise for q,
// stored a0 b0 a1 b1 a2 b2 a3 b3 (the vector loop evaluates two lanes' jinc and q in one register).
constexpr int kRadialStride = 8;

// False, with nothing held, when the block cannot grow to n doubles. Growth leaves room for
// slightly larger calls to come, but never past the size that is kept between calls.
bool reserve_block(ScratchBlock &b, int64_t n, bool room);

// A block larger than is kept between calls freed.
void trim_block(ScratchBlock &b);

// Every block of t freed.
void release_derivatives(DerivativeTables &t);

// At namespace scope, not a function's static: no guard (which would pull exception support
// into a module). Its destructor frees the storage when the module unloads.
extern DerivativeTables g_module_derivatives;

// The static schedule's block of thread k of nthreads over n items.
void block_of(int64_t n, int nthreads, int k, int64_t *start, int64_t *end);

// What a call's fills write, and from what.
struct Fill {
  bool sine;
  double *sine_data;
  double *radial;
  int64_t radial_count; // intervals
  double radial_k0;
  double *axes;
  int32_t rows, cols;
  double kc, xr, yr, p;
};

// Thread k's share of nthreads of each fill f asks for.
void fill_all(const Fill &f, int nthreads, int k);

} // namespace zerpina

#endif
