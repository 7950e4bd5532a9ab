// The parts of many particles in one image, as model_many and the detector's subtraction draw
// them (not installed).
#ifndef ZERPINA_CORE_MANY_MODELS_H
#define ZERPINA_CORE_MANY_MODELS_H

#include <cstdint>

#include "model.h"
#include "opaque.h"
#include "teams.h"

namespace zerpina {

// A thread's model tables and one block of scratch.
struct ModelScratch {
  ModelTables tables;
  // A jinc table that the detection holds for all its threads (see compute_model with a held
  // table), or null: the images of model_many keep the tables of each call.
  const LookupTable *held_j1c = nullptr;
  OpaqueTables opaque;
  Block<double> image;
  int64_t capacity = 0;
  bool reserve(int64_t n) {
    if (n <= capacity) {
      return true;
    }
    capacity = 0;
    if (!image.allocate(n)) {
      return false;
    }
    capacity = n;
    return true;
  }
};

// A particle's part of a frame's image is its weight times its pattern: a g for the interference
// model (weight a), c (I - 1) for the opaque model (weight c, I its image relative to a background
// of 1), q = {x, y, z, r, a, c}. The pattern at mp into out (mp.rows x mp.cols), its weight into
// *w; false when a table or block could not be had.
bool particle_pattern(int32_t model, const double *q, const ModelParams &mp, double *out,
                      ModelScratch &ms, double *w);

// out (rows x cols) += each particle's part (its weight times sign times its pattern), for an
// image whose first row and column lie at frame offsets (dx, dy) from the image's own grid
// origin: the particle is moved by them.
bool add_models(int32_t model, const double *particles, int32_t count, double sign, double dx,
                double dy, double pix, double lambda, double N, int32_t rows, int32_t cols,
                int32_t skip, double *out, ModelScratch &scratch);

} // namespace zerpina

#endif
