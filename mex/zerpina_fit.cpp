// mexFunction of zerpina_fit: the argument tests, then one fit_regions call over every region.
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

constexpr int32_t kInfoColumns = 5;

// Row k of a K x 5 info matrix: s^2, iterations, evaluations, status, pixels used.
double info_value(const FitResult &r, int32_t column) {
  switch (column) {
  case 0:
    return r.variance;
  case 1:
    return double(r.iterations);
  case 2:
    return double(r.evaluations);
  case 3:
    return double(r.status);
  default:
    return double(r.pixels);
  }
}

} // namespace

extern "C" void mexFunction(int32_t nlhs, mxArray *plhs[], int32_t nrhs, const mxArray *prhs[]) {
#if ZERPINA_ABOUT_NOTICE
  print_about_notice();
#endif
  // Phase 1: every input's shape, in call order, before any of their values is used.
  const FitCall call = check_fit_arguments(nlhs, nrhs, prhs);

  // Phase 2: the fits.
  const int32_t count = call.regions.count;
  const int32_t nparams = call.nparams;
  FitRegions regions;
  const void *data = region_pointer(prhs[0], call.regions.class_id);
  regions.data = &kNoPixel;
  regions.rows = call.regions.rows;
  regions.cols = call.regions.cols;
  regions.count = count;
  const double *p0 = mxGetPr(prhs[1]);
  regions.pix = mxGetPr(prhs[2])[0];
  regions.lambda = mxGetPr(prhs[3])[0];
  regions.N = mxGetPr(prhs[4])[0];
  regions.model = call.options.model;
  int32_t threads = kDefaultThreads;
  if (call.options.inputs == 6) {
    threads = thread_count(mxGetPr(prhs[5])[0], thread_cap(omp_get_num_procs()));
  }
#if defined(__linux__)
  hold_openmp_runtime();
#endif
  omp_set_num_threads(threads);

  // The outputs first: a host that cannot create one ends the call inside the creation, which
  // must find no block of ours to lose. P and S have P0's columns, info five.
  const int32_t wanted = nlhs > 1 ? nlhs : 1;
  const int32_t widths[3] = {nparams, nparams, kInfoColumns};
  double *out[3] = {nullptr, nullptr, nullptr};
  for (int32_t i = 0; i < wanted; ++i) {
    plhs[i] = mxCreateDoubleMatrix_700(count, widths[i], kRealMatrix);
    out[i] = mxGetPr(plhs[i]);
  }
  if (count == 0) {
    return;
  }

  // The core takes each region's start as one row of values: P0's rows, gathered; and the
  // regions as doubles: a double array as it is, any other class converted.
  const size_t n = size_t(count);
  const size_t np = size_t(nparams);
  const size_t pixels = size_t(call.regions.rows) * size_t(call.regions.cols) * n;
  double *starts = static_cast<double *>(std::malloc(n * np * sizeof(double)));
  FitResult *results = static_cast<FitResult *>(std::malloc(n * sizeof(FitResult)));
  double *converted = nullptr;
  if (call.regions.class_id != kClassDouble && starts != nullptr && results != nullptr) {
    converted = regions_as_double(data, call.regions.class_id, pixels);
  }
  if (starts == nullptr || results == nullptr ||
      (call.regions.class_id != kClassDouble && converted == nullptr)) {
    std::free(starts);
    std::free(results);
    refuse(ID_FIT "outOfMemory", MSG_FIT_OUT_OF_MEMORY);
  }
  if (converted != nullptr) {
    regions.data = converted;
  } else if (data != nullptr) {
    regions.data = static_cast<const double *>(data);
  }
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < np; ++j) {
      starts[k * np + j] = p0[j * n + k];
    }
  }
  // Counts below 1 mean one thread, as they do to the OpenMP runtime. A workspace that cannot be
  // allocated shows in its regions' status (kFitFailedAllocation), not as an error of the call.
  fit_regions(regions, starts, nparams, results, threads > 1 ? threads : 1);
  std::free(starts);
  std::free(converted);

  for (size_t k = 0; k < n; ++k) {
    const FitResult &r = results[k];
    for (size_t j = 0; j < np; ++j) {
      out[0][j * n + k] = r.params[j];
      if (out[1] != nullptr) {
        out[1][j * n + k] = r.errors[j];
      }
    }
    if (out[2] != nullptr) {
      for (int32_t j = 0; j < kInfoColumns; ++j) {
        out[2][size_t(j) * n + k] = info_value(r, j);
      }
    }
  }
  std::free(results);
}
