// The model image of one spherical particle: the parameters, the tables a call reads, and the
// kernel that fills the image.
#ifndef ZERPINA_CORE_MODEL_H
#define ZERPINA_CORE_MODEL_H

#include <cstdint>

#include "lookup_table_types.h"
#include "version.h"

namespace zerpina {

// Scalar parameters of one evaluation. Lengths share one unit chosen by the caller.
struct ModelParams {
  double x;      // particle centre along the rows direction (first image index)
  double y;      // particle centre along the columns direction (second image index)
  double z;      // axial distance of the particle
  double r;      // particle radius
  double pix;    // pixel pitch
  double lambda; // wavelength
  double N;      // 0: point-sampled; otherwise pixel-integrated over a window of N * pix
  int32_t rows;  // image rows
  int32_t cols;  // image columns
};

// The tables and scratch storage of a caller, kept from one call to the next so that a call
// allocates nothing once they have grown. The sine table is filled once; the sinc and jinc tables
// are fitted to each call and filled only when the call reads more entries than a whole table
// holds (otherwise the entries are computed where they are read).
struct ModelTables {
  LookupTable sin = make_table(SIN_MASK, kSinRange);
  LookupTable sinc = make_table(SINC_MASK, kSincRange);
  LookupTable j1c = make_table(J1C_MASK, kJ1cRange);
  bool sin_filled = false;       // the sine table's entries never change
  bool sinc_filled = false;      // the sinc storage holds every entry for sinc.scale
  bool j1c_filled = false;       // likewise for the jinc storage and j1c.scale
  double *row_factors = nullptr; // per-row sinc factors of the pixel-integrated mode
  int64_t row_capacity = 0;
  uint64_t *jinc_marks = nullptr; // bitmaps of the jinc entries a call reads, one per thread
  int32_t mark_threads = 0;       // threads the bitmaps have room for
  int32_t team = 1; // threads the last call ran on; the derivatives reuse it (one team size)
  // Threads of a team that finished late (their cores busy with other work) are left out of the
  // next calls until retry_at (steady clock, ns), when a whole team is tried again.
  int32_t team_limit = 0; // 0: none
  int64_t retry_at = 0;
  int64_t retry_wait = 0; // ns; doubles while the machine stays busy

  ModelTables() = default;
  ~ModelTables();
  ModelTables(const ModelTables &) = delete;
  ModelTables &operator=(const ModelTables &) = delete;
};

// Frees every block of the set; the next call builds them again.
void release_model_tables(ModelTables &tables);

// Fills out[i * rows + j] (column-major, rows x cols doubles) with the model image, using the
// module's own tables. Not reentrant: two threads must not call it at once (use the overload
// below with a set of tables per thread). Returns false, with every element NaN and the module's
// tables released, when a table could not be allocated; the next call tries again.
bool compute_model(const ModelParams &params, double *out);

// The same with the caller's tables: calls with different sets may run concurrently.
bool compute_model(const ModelParams &params, double *out, ModelTables &tables);

} // namespace zerpina

#endif
