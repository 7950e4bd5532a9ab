// The derivatives' tables: their blocks (kept between calls up to a size, from an allocator the
// tests can replace) and the fills of the sine nodes, the radial table and the axes' sinc pairs,
// the same for any thread count.
#include "jacobian_tables.h"

#include "bessel_ratios.h"
#include "seams.h"

#include <cmath>
#include <cstdlib>

namespace zerpina {

namespace {

using ratios::bessel_ratios;
using ratios::Ratios;
using ratios::sinc_pair;

// Blocks above this size are freed when the call that needed them ends: an ordinary image's
// blocks are far smaller and stay for the next call, one huge call leaves nothing behind.
constexpr int64_t kKeptDoubles = (int64_t(4) << 20) / sizeof(double);

void *(*jacobian_allocator)(std::size_t) = std::malloc;

void release_block(ScratchBlock &b) {
  std::free(b.data);
  b.data = nullptr;
  b.capacity = 0;
}

} // namespace

// False, with nothing held, when the block cannot grow to n doubles. Growth leaves room for
// slightly larger calls to come, but never past the size that is kept between calls.
bool reserve_block(ScratchBlock &b, int64_t n, bool room) {
  if (n <= b.capacity) {
    return true;
  }
  release_block(b);
  int64_t want = n;
  if (room && n + n / 2 <= kKeptDoubles) {
    want = n + n / 2;
  }
  b.data =
      static_cast<double *>(jacobian_allocator(static_cast<std::size_t>(want) * sizeof(double)));
  if (b.data == nullptr) {
    return false;
  }
  b.capacity = want;
  return true;
}

void trim_block(ScratchBlock &b) {
  if (b.capacity > kKeptDoubles) {
    release_block(b);
  }
}

void release_derivatives(DerivativeTables &t) {
  release_block(t.sine);
  t.sine_filled = false;
  release_block(t.radial);
  t.radial_held = 0;
  release_block(t.axes);
}

DerivativeTables g_module_derivatives;

// The static schedule's block of thread k of nthreads over n items.
void block_of(int64_t n, int nthreads, int k, int64_t *start, int64_t *end) {
  const int64_t c = (n + nthreads - 1) / nthreads;
  const int64_t s = c * k;
  *start = s < n ? s : n;
  *end = s + c < n ? s + c : n;
}

namespace {

void fill_sine(const Fill &f, int64_t start, int64_t end) {
  for (int64_t k = start; k < end; ++k) {
    const double a = static_cast<double>(k) / kSineScale;
    f.sine_data[2 * k] = std::sin(a);
    f.sine_data[2 * k + 1] = std::cos(a);
  }
}

// Node k: jinc, its slope times the node spacing, q, and its slope likewise.
struct RadialNode {
  double f, m, q, n;
};

RadialNode radial_node(double k0, int64_t k) {
  const double h = 1.0 / kRadialScale;
  const double u = (k0 + static_cast<double>(k)) / kRadialScale;
  const Ratios r = bessel_ratios<true>(u);
  return RadialNode{r.jinc, -(h * u * r.q), r.q, -(h * u * r.r3)};
}

// Intervals [start, end): each thread computes the nodes of its own block and the one after it,
// and a node depends only on its index, so the table is the same for any thread count.
void fill_radial(const Fill &f, int64_t start, int64_t end) {
  if (start >= end) {
    return;
  }
  RadialNode lo = radial_node(f.radial_k0, start);
  for (int64_t k = start; k < end; ++k) {
    const RadialNode hi = radial_node(f.radial_k0, k + 1);
    double *c = f.radial + k * kRadialStride;
    c[0] = lo.f;
    c[1] = lo.q;
    c[2] = lo.m;
    c[3] = lo.n;
    c[4] = (3.0 * (hi.f - lo.f) - 2.0 * lo.m) - hi.m;
    c[5] = (3.0 * (hi.q - lo.q) - 2.0 * lo.n) - hi.n;
    c[6] = (2.0 * (lo.f - hi.f) + lo.m) + hi.m;
    c[7] = (2.0 * (lo.q - hi.q) + lo.n) + hi.n;
    lo = hi;
  }
}

// Items [0, rows) are rows, [rows, rows + cols) columns.
void fill_axes(const Fill &f, int64_t start, int64_t end) {
  const int64_t total = static_cast<int64_t>(f.rows) + f.cols;
  double *row_c = f.axes;
  double *row_t = row_c + f.rows;
  double *col_c = row_t + f.rows;
  double *col_t = col_c + f.cols;
  for (int64_t k = start; k < end && k < total; ++k) {
    if (k < f.rows) {
      const double dx = f.xr - static_cast<double>(k) * f.p;
      sinc_pair(f.kc * dx, &row_c[k], &row_t[k]);
    } else {
      const int64_t i = k - f.rows;
      const double dy = f.yr - static_cast<double>(i) * f.p;
      sinc_pair(f.kc * dy, &col_c[i], &col_t[i]);
    }
  }
}

} // namespace

void fill_all(const Fill &f, int nthreads, int k) {
  int64_t s = 0;
  int64_t e = 0;
  if (f.sine) {
    block_of(kSineCount, nthreads, k, &s, &e);
    fill_sine(f, s, e);
  }
  if (f.radial_count > 0) {
    block_of(f.radial_count, nthreads, k, &s, &e);
    fill_radial(f, s, e);
  }
  if (f.axes != nullptr) {
    block_of(static_cast<int64_t>(f.rows) + f.cols, nthreads, k, &s, &e);
    fill_axes(f, s, e);
  }
}

DerivativeTables::~DerivativeTables() { release_derivatives(*this); }

void release_jacobian_tables() { release_derivatives(g_module_derivatives); }

void release_jacobian_tables(JacobianTables &tables) {
  release_model_tables(tables.model);
  release_derivatives(tables.derivatives);
}

void set_jacobian_allocator(void *(*alloc)(std::size_t)) {
  jacobian_allocator = alloc != nullptr ? alloc : std::malloc;
}

} // namespace zerpina
