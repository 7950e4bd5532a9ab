// The model evaluated the way the first version did it, as a peer for the benchmarks: all three
// tables allocated, filled whole in parallel and freed in every call.
#ifndef ZERPINA_BENCH_FULL_TABLE_MODEL_H
#define ZERPINA_BENCH_FULL_TABLE_MODEL_H

#include "model.h"

// Linux flavour groupings; false when a table could not be allocated.
bool full_table_model(const zerpina::ModelParams &params, double *out);

#endif
