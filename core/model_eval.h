// What the evaluation of one call reads, and the routines that evaluate rows and columns.
#ifndef ZERPINA_CORE_MODEL_EVAL_H
#define ZERPINA_CORE_MODEL_EVAL_H

#include <cstdint>

#include "lookup_table.h"
#include "model.h"

namespace zerpina {

// Where a table's values come from in one call: its filled storage, the generator at the entries
// the call reads, or one value (the function at 0) when every argument is 0.
enum class Source { kTable, kDirect, kConstant };

// Per-call quantities, scales and table storages; fixed while the image is evaluated.
struct Call {
  double x, y, x0, y0, p;
  double A;                                // amplitude, negated where ks is negative
  double kj, ks, kc;                       // magnitudes of the coefficients
  double jinc_pos_scale;                   // (jinc scale * kj): the grouping of the jinc position
  double sine_pos_scale;                   // (sine scale * ks)
  double j1c_scale, sin_scale, sinc_scale; // position scales (0 for a constant source)
  bool integrated;
  bool direct_positions; // no jinc or sine position of the call reaches 2^31
  Source jinc, sinc;
  int32_t rows, cols;
  double *out;
  const double *sin_t, *j1c_t, *sinc_t;
  double *cx; // sinc factor of each row
  // Entries of the jinc storage filled for this call alone: each thread marks the entries its
  // columns read in its own bitmap of kMarkWords words, and the marked ones are filled.
  bool marked_jinc;
  uint64_t *marks;
};

// Words of one thread's bitmap over the jinc entries.
constexpr int64_t kMarkWords = (int64_t(J1C_MASK) + 1) / 64;

// Takes the storages and scales from the tables (the jinc's from j1c) and decides whether
// positions need reducing.
void prepare_call(Call &c, const ModelTables &tables, const LookupTable &j1c);

// A jinc table that a caller fills once (fill_jinc_entries over its count) and holds through many
// calls, read only: compute_model with it reads it wherever it covers the call's arguments, and
// fits and fills the set's own jinc table otherwise. Its scale is the caller's, so the image
// differs from compute_model's own in the interpolation's rounding (far below 1e-6 of A).
bool compute_model(const ModelParams &params, double *out, ModelTables &tables,
                   const LookupTable *held_j1c);

// Jinc entries [start, end) of a table with the given scale: jinc(k / scale).
void fill_jinc_entries(double *block, double scale, int64_t start, int64_t end);

// Marks, in bitmap, the two jinc entries that each pixel of columns [start, end) reads.
void mark_jinc_entries(const Call &c, uint64_t *bitmap, int64_t start, int64_t end);

// Fills the jinc entries marked in any of nthreads bitmaps, words [start, end).
void fill_marked_jinc(const Call &c, double *storage, int32_t nthreads, int64_t start, int64_t end);

// Sinc factors of rows [start, end) into c.cx.
void fill_row_factors(const Call &c, int64_t start, int64_t end);

// Columns [start, end) of the image.
void evaluate_columns(const Call &c, int64_t start, int64_t end);

// Test seam: which column loop evaluate_columns may take (the image is the same for each).
enum class VectorLoop { kBest, kScalar };
void set_vector_loop(VectorLoop loop);

// Test seam: thread k of the next teams sleeps this long before its share (k < 0: none), as a
// thread on a core busy with other work starts late.
void delay_thread_for_tests(int32_t k, int64_t ns);

// Whether the processor runs the AVX2 loop.
bool avx2_available();

} // namespace zerpina

#endif
