// mexFunction of zerpina_detect: the argument tests, then one detect_particles call over the frame
// (centres searched up to a margin beyond its edges), its particles returned as K x 6 values,
// K x 6 uncertainties and a K x 4 summary.
#include <omp.h>

#include <cstdio>
#include <cstdlib>

#include "count_conversion.h"
#include "detect.h"
#include "fit_arguments.h"
#include "fit_messages.h"
#include "input_checks.h"
#include "mex_host.h"
#include "module_setup.h"
#include "region_values.h"

using namespace zerpina;

namespace {

// An empty array's data may be null; the core reads no element of an empty frame all the same.
const double kNoPixel = 0.0;

// The detection's particles, held by the module while the outputs are made: a host that cannot
// create one ends the call inside the creation, and the next call (or the unload) frees them.
struct HeldDetection {
  Detection detection;
  ~HeldDetection() { free_detection(&detection); }
};
HeldDetection g_held;

// Threads that fell behind, remembered from one call to the next (the host calls the module from
// one thread), so that each detection on a busy machine does not find them late again.
DetectTeam g_team;

// Row k of the K x 4 info matrix: snr, s^2, iterations, status.
double info_value(const DetectedParticle &p, int32_t column) {
  switch (column) {
  case 0:
    return p.snr;
  case 1:
    return p.variance;
  case 2:
    return double(p.iterations);
  default:
    return double(p.status);
  }
}

// The error of a detection that failed although its inputs passed the tests.
[[noreturn]] void detection_failed(int32_t status) {
  if (status == kDetectOutOfMemory) {
    refuse(ID_DETECT "outOfMemory", MSG_DETECT_OUT_OF_MEMORY);
  }
  static char message[256];
  std::snprintf(message, sizeof(message), "Error: the detection %s", detect_status_message(status));
  refuse(ID_DETECT "failed", message);
}

} // namespace

extern "C" void mexFunction(int32_t nlhs, mxArray *plhs[], int32_t nrhs, const mxArray *prhs[]) {
#if ZERPINA_ABOUT_NOTICE
  print_about_notice();
#endif
  // Whatever an earlier call left, should its outputs have failed to be created.
  free_detection(&g_held.detection);

  // Phase 1: every input's shape (and the values of the optics, ranges, threshold and thread
  // count), in order, then the pairs 'Model' and 'Margin'.
  CallOptions choice;
  const RegionStack size = check_detect_arguments(nlhs, nrhs, prhs, &choice);

  // Phase 2: the detection.
  DetectFrame frame;
  const void *data = region_pointer(prhs[0], size.class_id);
  frame.data = &kNoPixel;
  frame.rows = size.rows;
  frame.cols = size.cols;
  frame.pix = mxGetPr(prhs[1])[0];
  frame.lambda = mxGetPr(prhs[2])[0];
  frame.N = mxGetPr(prhs[3])[0];
  const double *zrange = mxGetPr(prhs[4]);
  const double *rrange = mxGetPr(prhs[5]);
  DetectOptions options;
  options.zmin = zrange[0];
  options.zmax = zrange[1];
  options.rmin = rrange[0];
  options.rmax = rrange[1];
  options.model = choice.model;
  if (choice.inputs >= 7) {
    options.threshold = mxGetPr(prhs[6])[0];
  }
  int32_t threads = kDefaultThreads;
  if (choice.inputs == 8) {
    threads = thread_count(mxGetPr(prhs[7])[0], thread_cap(omp_get_num_procs()));
  }
  options.margin = choice.margin; // a whole number within the frame's sides
#if defined(__linux__)
  hold_openmp_runtime();
#endif
  omp_set_num_threads(threads);
  // Counts below 1 mean one thread, as they do to the OpenMP runtime.
  options.threads = threads > 1 ? threads : 1;
  options.team = &g_team;

  // A double frame is read as it is, any other class converted (and freed before the outputs,
  // whose creation may end the call).
  const size_t pixels = size_t(size.rows) * size_t(size.cols);
  double *converted = nullptr;
  if (size.class_id != kClassDouble && pixels > 0) {
    converted = regions_as_double(data, size.class_id, pixels);
    if (converted == nullptr) {
      refuse(ID_DETECT "outOfMemory", MSG_DETECT_OUT_OF_MEMORY);
    }
    frame.data = converted;
  } else if (data != nullptr) {
    frame.data = static_cast<const double *>(data);
  }

  Detection &found = g_held.detection;
  const bool ok = detect_particles(frame, options, &found);
  std::free(converted);
  if (!ok) {
    const int32_t status = found.status;
    free_detection(&found);
    detection_failed(status);
  }

  // Phase 3: the outputs, K rows by the snr, from the highest. D and S have six columns, info four.
  const int32_t count = found.count;
  const int32_t wanted = nlhs > 1 ? nlhs : 1;
  const int32_t widths[3] = {kFitMaxParams, kFitMaxParams, 4};
  double *out[3] = {nullptr, nullptr, nullptr};
  for (int32_t i = 0; i < wanted; ++i) {
    plhs[i] = mxCreateDoubleMatrix_700(count, widths[i], kRealMatrix);
    out[i] = mxGetPr(plhs[i]);
  }
  const size_t n = size_t(count);
  for (size_t k = 0; k < n; ++k) {
    const DetectedParticle &p = found.particles[k];
    for (size_t j = 0; j < size_t(kFitMaxParams); ++j) {
      out[0][j * n + k] = p.params[j];
      if (out[1] != nullptr) {
        out[1][j * n + k] = p.errors[j];
      }
    }
    if (out[2] != nullptr) {
      for (int32_t j = 0; j < 4; ++j) {
        out[2][size_t(j) * n + k] = info_value(p, j);
      }
    }
  }
  free_detection(&found);
}
