// mexFunction of zerpina_estimate: the argument tests, then one estimate_starts call over every
// region, its starts returned as a K x 6 matrix.
#include <omp.h>

#include <cstdlib>

#include "count_conversion.h"
#include "fit.h"
#include "fit_arguments.h"
#include "fit_messages.h"
#include "input_checks.h"
#include "mex_host.h"
#include "module_setup.h"
#include "region_values.h"

using namespace zerpina;

namespace {

// An empty array's data may be null; the core reads no element of an empty region all the same.
const double kNoPixel = 0.0;

} // namespace

extern "C" void mexFunction(int32_t nlhs, mxArray *plhs[], int32_t nrhs, const mxArray *prhs[]) {
#if ZERPINA_ABOUT_NOTICE
  print_about_notice();
#endif
  // Phase 1: every input's shape (and the ranges' values), in call order.
  CallOptions choice;
  const RegionStack stack = check_estimate_arguments(nlhs, nrhs, prhs, &choice);

  // Phase 2: the start search.
  FitRegions regions;
  const void *data = region_pointer(prhs[0], stack.class_id);
  regions.data = &kNoPixel;
  regions.rows = stack.rows;
  regions.cols = stack.cols;
  regions.count = stack.count;
  const double *xy = mxGetPr(prhs[1]);
  regions.pix = mxGetPr(prhs[2])[0];
  regions.lambda = mxGetPr(prhs[3])[0];
  regions.N = mxGetPr(prhs[4])[0];
  regions.model = choice.model;
  const double *zrange = mxGetPr(prhs[5]);
  const double *rrange = mxGetPr(prhs[6]);
  const EstimateRanges ranges{zrange[0], zrange[1], rrange[0], rrange[1]};
  int32_t threads = kDefaultThreads;
  if (choice.inputs == 8) {
    threads = thread_count(mxGetPr(prhs[7])[0], thread_cap(omp_get_num_procs()));
  }
#if defined(__linux__)
  hold_openmp_runtime();
#endif
  omp_set_num_threads(threads);

  // The output first: a host that cannot create it ends the call inside the creation, which must
  // find no block of ours to lose.
  plhs[0] = mxCreateDoubleMatrix_700(stack.count, kFitMaxParams, kRealMatrix);
  double *out = mxGetPr(plhs[0]);
  if (stack.count == 0) {
    return;
  }

  // The core takes the centres as (x, y) pairs and gives each region's start as one row of six.
  const size_t n = size_t(stack.count);
  const size_t np = size_t(kFitMaxParams);
  double *work = static_cast<double *>(std::malloc(n * (2 + np) * sizeof(double)));
  // The regions as doubles: a double array as it is, any other class converted.
  double *converted = nullptr;
  if (stack.class_id != kClassDouble && work != nullptr) {
    converted =
        regions_as_double(data, stack.class_id, size_t(stack.rows) * size_t(stack.cols) * n);
  }
  if (work == nullptr || (stack.class_id != kClassDouble && converted == nullptr)) {
    std::free(work);
    refuse(ID_ESTIMATE "outOfMemory", MSG_ESTIMATE_OUT_OF_MEMORY);
  }
  if (converted != nullptr) {
    regions.data = converted;
  } else if (data != nullptr) {
    regions.data = static_cast<const double *>(data);
  }
  double *centres = work;
  double *starts = work + 2 * n;
  for (size_t k = 0; k < n; ++k) {
    centres[2 * k] = xy[k];
    centres[2 * k + 1] = xy[n + k];
  }
  // Counts below 1 mean one thread, as they do to the OpenMP runtime.
  const bool allocated =
      estimate_starts(regions, centres, ranges, starts, nullptr, threads > 1 ? threads : 1);
  std::free(converted);
  if (!allocated) {
    std::free(work);
    refuse(ID_ESTIMATE "outOfMemory", MSG_ESTIMATE_OUT_OF_MEMORY);
  }
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < np; ++j) {
      out[j * n + k] = starts[k * np + j];
    }
  }
  std::free(work);
}
