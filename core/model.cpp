// compute_model: geometry, fitted table ranges, the tables a call needs, and the column loop.
#include "model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "generators_inl.h"
#include "model_eval.h"
#include "parallel.h"
#include "seams.h"

namespace zerpina {

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

inline double max_of(double a, double b) { return a < b ? b : a; }

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A table read at most twice per pixel (jinc) or per row and column (sinc) is cheaper to compute
// where it is read than to fill whole; a table's range of zero (or a scale that overflows) means
// every argument is 0, where the function is its value at 0.
Source choose_source(const LookupTable &table, int64_t reads) {
  if (!(table.scale < std::numeric_limits<double>::infinity())) {
    return std::isnan(table.scale) ? Source::kDirect : Source::kConstant;
  }
  return 2 * reads < table.count ? Source::kDirect : Source::kTable;
}

// Fits a table's range to the largest argument plus a one-pitch margin, then, when the farthest
// position would still fall in the last interval (whose upper neighbour wraps to entry 0), widens
// it so that the farthest position stays below count - 1.
void fit_range(LookupTable &table, double largest, double margin, double k) {
  set_range(table, (largest + margin) * k);
  const double farthest = (table.scale * k) * largest;
  const double last = static_cast<double>(table.count - 1);
  if (farthest >= last) {
    set_range(table, (largest * k) *
                         (static_cast<double>(table.count) / static_cast<double>(table.count - 2)));
  }
}

#if ZERPINA_PARALLEL
// Cost units (about a nanosecond each) and the least work that pays for one more thread.
constexpr int64_t kGeneratorCost = 16;
constexpr int64_t kPixelCost = 2;
constexpr int64_t kWorkPerThread = 16384;

// The work is counted in double: for absurd image sizes an integer count could overflow.
int32_t threads_for(double work) {
  const double want = work / static_cast<double>(kWorkPerThread);
  const int32_t granted = omp_get_max_threads();
  if (!(want >= 1.0)) {
    return 1;
  }
  return want < static_cast<double>(granted) ? static_cast<int32_t>(want) : granted;
}
#endif

// Only a team of the call's own has a barrier to wait at: a share run on one thread outside a
// region of its own would otherwise bind the barrier to the caller's team and hang it.
inline void barrier(int32_t nthreads) {
#if ZERPINA_PARALLEL
  if (nthreads > 1) {
#pragma omp barrier
  }
#else
  (void)nthreads;
#endif
}

// Entries in chunks dealt round-robin: the J1 approximation costs several times more from u = 8
// on, so contiguous blocks would leave the threads with the lower entries waiting. An entry
// depends only on its index and the scale, whichever thread fills it.
constexpr int64_t kFillChunk = 1024;

template <double (*Generator)(double)>
void generate(double *block, double scale, int64_t start, int64_t end) {
  for (int64_t i = start; i < end; ++i) {
    block[i] = Generator(static_cast<double>(i) / scale);
  }
}

template <void (*Fill)(double *, double, int64_t, int64_t)>
void fill_share(LookupTable &table, int32_t nthreads, int32_t k) {
  const int64_t n = table.count;
  for (int64_t start = k * kFillChunk; start < n; start += nthreads * kFillChunk) {
    Fill(table.storage, table.scale, start, start + kFillChunk < n ? start + kFillChunk : n);
  }
}

struct Work {
  ModelTables *tables;
  const Call *call;
  bool fill_sin, fill_j1c, fill_sinc;
};

// Everything a call computes, split among nthreads threads; thread k's share.
void run_share(const Work &w, int32_t nthreads, int32_t k) {
  ModelTables &t = *w.tables;
  const Call &c = *w.call;
  if (w.fill_sin) {
    fill_share<generate<gen::sine>>(t.sin, nthreads, k);
  }
  if (w.fill_j1c) {
    fill_share<fill_jinc_entries>(t.j1c, nthreads, k);
  }
  if (w.fill_sinc) {
    fill_share<generate<gen::sinc>>(t.sinc, nthreads, k);
  }
  if (w.fill_sin || w.fill_j1c || w.fill_sinc) {
    barrier(nthreads);
  }
  int64_t start = 0;
  int64_t end = 0;
  if (c.integrated) {
    static_block(c.rows, nthreads, k, &start, &end);
    fill_row_factors(c, start, end);
    barrier(nthreads);
  }
  static_block(c.cols, nthreads, k, &start, &end);
  evaluate_columns(c, start, end);
}

void fill_nan(const ModelParams &params, double *out) {
  const int64_t n =
      static_cast<int64_t>(params.rows > 0 ? params.rows : 0) * (params.cols > 0 ? params.cols : 0);
  for (int64_t k = 0; k < n; ++k) {
    out[k] = std::numeric_limits<double>::quiet_NaN();
  }
}

// Row factors of more rows than this are freed when the call that needed them ends: ordinary
// images keep theirs for the next call, one huge call leaves nothing behind.
constexpr int64_t kKeptRows = (int64_t(4) << 20) / sizeof(double);

bool reserve_rows(ModelTables &t, int64_t rows) {
  if (t.row_capacity >= rows) {
    return true;
  }
  std::free(t.row_factors);
  t.row_capacity = 0;
  t.row_factors =
      static_cast<double *>(allocate_block(static_cast<std::size_t>(rows) * sizeof(double)));
  if (t.row_factors == nullptr) {
    return false;
  }
  t.row_capacity = rows;
  return true;
}

} // namespace

ModelTables::~ModelTables() { release_model_tables(*this); }

void release_model_tables(ModelTables &tables) {
  release_table(tables.sin);
  release_table(tables.sinc);
  release_table(tables.j1c);
  tables.sin_filled = false;
  tables.sinc_filled = false;
  tables.j1c_filled = false;
  std::free(tables.row_factors);
  tables.row_factors = nullptr;
  tables.row_capacity = 0;
}

namespace {
// At namespace scope, not a function's static: no guard (which would pull exception support
// into a module). Its destructor frees the storage when the module unloads.
ModelTables g_module_tables;
} // namespace

ModelTables &module_tables() { return g_module_tables; }

bool compute_model(const ModelParams &params, double *out) {
  return compute_model(params, out, module_tables());
}

bool compute_model(const ModelParams &params, double *out, ModelTables &tables) {
  Call c;
  c.x = params.x;
  c.y = params.y;
  c.rows = params.rows;
  c.cols = params.cols;
  c.out = out;
  const double lz = params.lambda * params.z;
  double A;
#if ZERPINA_FLAVOUR_WINDOWS
  const double kj = (params.r * kTwoPi) / lz;
  const double ks = kPi / lz;
  A = ((params.r * kPi) * params.r) / lz;
  c.integrated = params.N != 0.0; // NaN compares unequal: pixel-integrated, all NaN
  const double kc = c.integrated ? ((params.N * kPi) * params.pix) / lz : 0.0;
#else
  const double inv = 1.0 / lz;
  const double kj = (params.r * kTwoPi) * inv;
  const double ks = kPi * inv;
  A = (params.r * params.r) * ks;
  c.integrated = params.N != 0.0 && !std::isnan(params.N); // NaN: point-sampled
  const double kc = c.integrated ? ((params.N * params.pix) * kPi) * inv : 0.0;
#endif
  // jinc and sinc are even and sin(ks rho^2) changes sign with ks: every table works on
  // magnitudes, and the sign of the sine goes into the amplitude.
  c.kj = std::fabs(kj);
  c.ks = std::fabs(ks);
  c.kc = std::fabs(kc);
  c.A = ks < 0.0 ? -A : A;
  c.p = (1.0 < params.N) ? params.N * params.pix : params.pix;
  const double margin = std::fabs(c.p);

  // Counts go to double before negating or subtracting, so no 32-bit overflow is possible.
  const double rows_d = static_cast<double>(c.rows);
  const double cols_d = static_cast<double>(c.cols);
  c.x0 = std::floor(-rows_d * 0.5) * c.p;
  c.y0 = std::floor(-cols_d * 0.5) * c.p;
  const double dxmax =
      max_of(std::fabs(c.x - c.x0), std::fabs((c.x - c.x0) - (rows_d - 1.0) * c.p));
  const double dymax =
      max_of(std::fabs(c.y - c.y0), std::fabs((c.y - c.y0) - (cols_d - 1.0) * c.p));
  const double D2 = dxmax * dxmax + dymax * dymax;
  const double D = std::sqrt(D2);

  const double old_j1c_scale = tables.j1c.scale;
  const double old_sinc_scale = tables.sinc.scale;
  fit_range(tables.j1c, D, margin, c.kj);
  if (c.integrated) {
    fit_range(tables.sinc, max_of(dxmax, dymax), margin, c.kc);
  }
  if (!same_bits(old_j1c_scale, tables.j1c.scale)) {
    tables.j1c_filled = false;
  }
  if (!same_bits(old_sinc_scale, tables.sinc.scale)) {
    tables.sinc_filled = false;
  }

  // No element: nothing to evaluate, and nothing to allocate.
  if (c.rows <= 0 || c.cols <= 0) {
    return true;
  }
  const int64_t pixels = static_cast<int64_t>(c.rows) * c.cols;
  c.jinc = choose_source(tables.j1c, pixels);
  c.sinc = c.integrated ? choose_source(tables.sinc, static_cast<int64_t>(c.rows) + c.cols)
                        : Source::kConstant;

  Work w;
  w.tables = &tables;
  w.call = &c;
  w.fill_sin = !tables.sin_filled;
  w.fill_j1c = c.jinc == Source::kTable && !tables.j1c_filled;
  w.fill_sinc = c.sinc == Source::kTable && !tables.sinc_filled;
  const bool reserved = (!w.fill_sin || reserve_storage(tables.sin)) &&
                        (c.jinc != Source::kTable || reserve_storage(tables.j1c)) &&
                        (c.sinc != Source::kTable || reserve_storage(tables.sinc)) &&
                        (!c.integrated || reserve_rows(tables, c.rows));
  if (!reserved) {
    release_model_tables(tables);
    fill_nan(params, out);
    return false;
  }
  prepare_call(c, tables);

#if ZERPINA_PARALLEL
  double work = static_cast<double>(pixels) *
                static_cast<double>(c.jinc == Source::kDirect ? 2 * kGeneratorCost : kPixelCost);
  work += static_cast<double>(w.fill_sin ? tables.sin.count * kGeneratorCost : 0);
  work += static_cast<double>(w.fill_j1c ? tables.j1c.count * kGeneratorCost : 0);
  work += static_cast<double>(w.fill_sinc ? tables.sinc.count * kGeneratorCost : 0);
  const int32_t nthreads = threads_for(work);
  tables.team = nthreads;
  if (nthreads == 1) {
    run_share(w, 1, 0);
  } else {
#pragma omp parallel num_threads(nthreads)
    run_share(w, omp_get_num_threads(), omp_get_thread_num());
  }
#else
  tables.team = 1;
  run_share(w, 1, 0);
#endif

  if (tables.row_capacity > kKeptRows) {
    std::free(tables.row_factors);
    tables.row_factors = nullptr;
    tables.row_capacity = 0;
  }
  tables.sin_filled = true;
  tables.j1c_filled = tables.j1c_filled || w.fill_j1c;
  tables.sinc_filled = tables.sinc_filled || w.fill_sinc;
  return true;
}

} // namespace zerpina
