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
};

// Takes the storages and scales from the tables and decides whether positions need reducing.
void prepare_call(Call &c, const ModelTables &tables);

// Jinc entries [start, end) of a table with the given scale: jinc(k / scale).
void fill_jinc_entries(double *block, double scale, int64_t start, int64_t end);

// Sinc factors of rows [start, end) into c.cx.
void fill_row_factors(const Call &c, int64_t start, int64_t end);

// Columns [start, end) of the image.
void evaluate_columns(const Call &c, int64_t start, int64_t end);

// Test seam: which column loop evaluate_columns may take (the image is the same for each).
enum class VectorLoop { kBest, kScalar };
void set_vector_loop(VectorLoop loop);

// Whether the processor runs the AVX2 loop.
bool avx2_available();

} // namespace zerpina

#endif
