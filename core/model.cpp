// compute_model: geometry, fitted table ranges, the tables a call needs, and the column loop.
#include "model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#if !ZERPINA_FLAVOUR_WINDOWS
#include <time.h>
#endif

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
int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A thread that reaches a barrier or its end later than the calling thread by more than this
// (and more than the calling thread's own share of the work) ran on a core that other work was
// using: a woken thread on a free core is never this late.
constexpr int64_t kLateNs = 100000;
constexpr int64_t kFirstRetryNs = 50000000;
constexpr int64_t kLongestRetryNs = 2000000000;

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

// Threads whose arrivals a team notes; the rest are taken to keep up. Each share passes at most
// three barriers and its end.
constexpr int32_t kTimedThreads = 64;
constexpr int32_t kStages = 4;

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
constexpr int64_t kMarkChunk = kFillChunk / 64;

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
  // When each thread reached each barrier and the end of its share, or null when untimed.
  int64_t (*arrivals)[kTimedThreads] = nullptr;
  mutable int64_t own_busy = 0; // the calling thread's time at work, barriers' waits left out
  mutable int32_t stages = 0;   // barriers passed, plus the end
  int32_t granted = 1;   // threads the team had
};

// Where the threads of a timed team meet: each notes when it arrived and how long it worked.
struct Clock {
  const Work &w;
  int32_t k;
  int32_t stage = 0;
  int64_t since = 0;
  int64_t busy = 0;
  Clock(const Work &work, int32_t thread) : w(work), k(thread) { since = stamp(); }
  bool timed() const { return w.arrivals != nullptr && k < kTimedThreads; }
  int64_t stamp() const {
#if ZERPINA_PARALLEL
    return timed() ? now_ns() : 0;
#else
    return 0;
#endif
  }
  void arrive() {
    if (timed() && stage < kStages) {
      const int64_t t = stamp();
      w.arrivals[stage][k] = t;
      busy += t - since;
    }
    ++stage;
  }
  void leave() { since = stamp(); }
};

int32_t g_delayed_thread = -1;
int64_t g_delay_ns = 0;

// Everything a call computes, split among nthreads threads; thread k's share.
void run_share(const Work &w, int32_t nthreads, int32_t k) {
  ModelTables &t = *w.tables;
  const Call &c = *w.call;
  Clock clock(w, k);
#if ZERPINA_PARALLEL
  if (k == g_delayed_thread && nthreads > 1) {
    const timespec pause{static_cast<time_t>(g_delay_ns / 1000000000),
                         static_cast<long>(g_delay_ns % 1000000000)};
    nanosleep(&pause, nullptr);
  }
#endif
  if (w.fill_sin) {
    fill_share<generate<gen::sine>>(t.sin, nthreads, k);
  }
  if (w.fill_j1c) {
    fill_share<fill_jinc_entries>(t.j1c, nthreads, k);
  }
  if (w.fill_sinc) {
    fill_share<generate<gen::sinc>>(t.sinc, nthreads, k);
  }
  int64_t start = 0;
  int64_t end = 0;
  if (c.marked_jinc) {
    uint64_t *own = c.marks + static_cast<int64_t>(k) * kMarkWords;
    std::memset(own, 0, static_cast<std::size_t>(kMarkWords) * sizeof(uint64_t));
    static_block(c.cols, nthreads, k, &start, &end);
    mark_jinc_entries(c, own, start, end);
  }
  if (w.fill_sin || w.fill_j1c || w.fill_sinc || c.marked_jinc) {
    clock.arrive();
    barrier(nthreads);
    clock.leave();
  }
  if (c.marked_jinc) {
    // Chunks dealt round-robin, as in the whole fill: the entries from u = 8 on cost more.
    for (int64_t s = k * kMarkChunk; s < kMarkWords; s += nthreads * kMarkChunk) {
      fill_marked_jinc(c, t.j1c.storage, nthreads, s,
                       s + kMarkChunk < kMarkWords ? s + kMarkChunk : kMarkWords);
    }
    clock.arrive();
    barrier(nthreads);
    clock.leave();
  }
  if (c.integrated) {
    static_block(c.rows, nthreads, k, &start, &end);
    fill_row_factors(c, start, end);
    clock.arrive();
    barrier(nthreads);
    clock.leave();
  }
  static_block(c.cols, nthreads, k, &start, &end);
  evaluate_columns(c, start, end);
  clock.arrive();
  if (k == 0) { // read after the join
    w.own_busy = clock.busy;
    w.stages = clock.stage;
  }
}

#if ZERPINA_PARALLEL
// Runs a team, then counts the threads that kept up with the calling thread: one that reached a
// barrier or its end later than the calling thread by more than the calling thread's whole share
// (and more than kLateNs) cost the call more than its share gained. When some did not keep up,
// the next calls run on those that did, until the next try of a whole team.
void run_timed_team(Work &w, int32_t nthreads, ModelTables &tables) {
  int64_t arrivals[kStages][kTimedThreads];
  w.arrivals = arrivals;
#pragma omp parallel num_threads(nthreads)
  {
    const int32_t k = omp_get_thread_num();
    if (k == 0) {
      w.granted = omp_get_num_threads();
    }
    run_share(w, omp_get_num_threads(), k);
  }
  w.arrivals = nullptr;
  const int32_t timed = w.granted < kTimedThreads ? w.granted : kTimedThreads;
  const int64_t allowed = w.own_busy > kLateNs ? w.own_busy : kLateNs;
  int32_t kept = w.granted - timed;
  for (int32_t k = 0; k < timed; ++k) {
    bool on_time = true;
    for (int32_t s = 0; s < w.stages && s < kStages; ++s) {
      on_time = on_time && arrivals[s][k] - arrivals[s][0] <= allowed;
    }
    kept += on_time ? 1 : 0;
  }
  if (kept < w.granted) {
    tables.team_limit = kept;
    tables.retry_wait = tables.retry_wait < kFirstRetryNs      ? kFirstRetryNs
                        : tables.retry_wait < kLongestRetryNs / 2 ? 2 * tables.retry_wait
                                                                  : kLongestRetryNs;
    tables.retry_at = now_ns() + tables.retry_wait;
  } else if (tables.team_limit > 0 && w.granted > tables.team_limit) {
    // A whole team that kept up: the machine is free again.
    tables.team_limit = 0;
    tables.retry_wait = 0;
  }
}
#endif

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

bool reserve_marks(ModelTables &t, int32_t nthreads) {
  if (t.mark_threads >= nthreads) {
    return true;
  }
  std::free(t.jinc_marks);
  t.mark_threads = 0;
  const std::size_t words =
      static_cast<std::size_t>(nthreads) * static_cast<std::size_t>(kMarkWords);
  t.jinc_marks = static_cast<uint64_t *>(allocate_block(words * sizeof(uint64_t)));
  if (t.jinc_marks == nullptr) {
    return false;
  }
  t.mark_threads = nthreads;
  return true;
}

} // namespace

void delay_thread_for_tests(int32_t k, int64_t ns) {
  g_delayed_thread = k;
  g_delay_ns = ns;
}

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
  std::free(tables.jinc_marks);
  tables.jinc_marks = nullptr;
  tables.mark_threads = 0;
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
  return compute_model(params, out, tables, nullptr);
}

bool compute_model(const ModelParams &params, double *out, ModelTables &tables,
                   const LookupTable *held_j1c) {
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

  // A held jinc table serves a call whose arguments (with the one-pitch margin) it covers, the
  // farthest position below its last interval; the set's own table is then left as it was.
  const bool held = held_j1c != nullptr && held_j1c->storage != nullptr && c.kj > 0.0 &&
                    (D + margin) * c.kj <= held_j1c->range &&
                    (held_j1c->scale * c.kj) * D < static_cast<double>(held_j1c->count - 1);
  const LookupTable &j1c = held ? *held_j1c : tables.j1c;
  const double old_j1c_scale = tables.j1c.scale;
  const double old_sinc_scale = tables.sinc.scale;
  if (!held) {
    fit_range(tables.j1c, D, margin, c.kj);
  }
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
  c.jinc = held ? Source::kTable : choose_source(tables.j1c, pixels);
  c.sinc = c.integrated ? choose_source(tables.sinc, static_cast<int64_t>(c.rows) + c.cols)
                        : Source::kConstant;
  // From u = 8 on an entry costs a sine and a cosine. Where most pixels are that far out (u = 8
  // is nearer than the image's nearest edge) and read about as many entries as the table holds,
  // many of them more than once, the call fills just the entries its pixels read, each once:
  // fewer than the whole table and fewer than two per pixel.
  const int64_t count = tables.j1c.count;
  c.marked_jinc = !held && c.jinc != Source::kConstant && tables.j1c.scale > 0.0 &&
                  tables.j1c.scale < std::numeric_limits<double>::infinity() &&
                  !tables.j1c_filled && c.kj * std::fmin(dxmax, dymax) >= 8.0 &&
                  4 * pixels >= count && pixels < count;
  if (c.marked_jinc) {
    c.jinc = Source::kTable;
  }

  Work w;
  w.tables = &tables;
  w.call = &c;
  w.fill_sin = !tables.sin_filled;
  w.fill_j1c = !held && c.jinc == Source::kTable && !c.marked_jinc && !tables.j1c_filled;
  w.fill_sinc = c.sinc == Source::kTable && !tables.sinc_filled;
  const bool reserved = (!w.fill_sin || reserve_storage(tables.sin)) &&
                        (held || c.jinc != Source::kTable || reserve_storage(tables.j1c)) &&
                        (c.sinc != Source::kTable || reserve_storage(tables.sinc)) &&
                        (!c.integrated || reserve_rows(tables, c.rows));
  if (!reserved) {
    release_model_tables(tables);
    fill_nan(params, out);
    return false;
  }
  prepare_call(c, tables, j1c);
  if (c.marked_jinc && !c.direct_positions) {
    // The marks follow the direct reads only; entries computed where they are read are the same.
    c.marked_jinc = false;
    c.jinc = Source::kDirect;
  }

#if ZERPINA_PARALLEL
  double work = static_cast<double>(pixels) *
                static_cast<double>(c.jinc == Source::kDirect || c.marked_jinc ? 2 * kGeneratorCost
                                                                               : kPixelCost);
  work += static_cast<double>(w.fill_sin ? tables.sin.count * kGeneratorCost : 0);
  work += static_cast<double>(w.fill_j1c ? tables.j1c.count * kGeneratorCost : 0);
  work += static_cast<double>(w.fill_sinc ? tables.sinc.count * kGeneratorCost : 0);
  int32_t nthreads = threads_for(work);
  if (tables.team_limit > 0 && nthreads > tables.team_limit && now_ns() < tables.retry_at) {
    nthreads = tables.team_limit;
  }
#else
  const int32_t nthreads = 1;
#endif
  if (c.marked_jinc && !reserve_marks(tables, nthreads)) {
    release_model_tables(tables);
    fill_nan(params, out);
    return false;
  }
  c.marks = tables.jinc_marks;
#if ZERPINA_PARALLEL
  tables.team = nthreads;
  if (nthreads == 1) {
    run_share(w, 1, 0);
  } else {
    run_timed_team(w, nthreads, tables);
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
