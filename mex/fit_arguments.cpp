// Input count, output count, then each input of a fit, an estimate or a detection in call order:
// its class, sparseness, complexity and sizes (data's against the others'), and the values of the
// ranges and thread counts (and of a detection's optics and threshold), then the name-value pairs
// ('Model'; a detection's 'Margin'). Each failure is reported under an identifier of its module
// and input.
#include "fit_arguments.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "count_conversion.h"
#include "detect.h"
#include "fit_messages.h"
#include "input_checks.h"
#include "opaque.h"
#include "region_values.h"

namespace {

constexpr size_t kMaxCount = 2147483647; // the core's sizes are 32-bit

// data: a real numeric array of two or three dimensions, each within the core's sizes.
RegionStack check_data(const mxArray *data, const char *id, const char *message) {
  const int32_t class_id = real_full_numeric_class(data);
  if (class_id == 0) {
    refuse(id, message);
  }
  const size_t ndims = mxGetNumberOfDimensions_730(data);
  if (ndims < 2 || ndims > 3) {
    refuse(id, message);
  }
  const size_t *dims = mxGetDimensions_730(data);
  const size_t count = ndims == 3 ? dims[2] : 1;
  if (dims[0] > kMaxCount || dims[1] > kMaxCount || count > kMaxCount) {
    refuse(id, message);
  }
  return RegionStack{static_cast<int32_t>(dims[0]), static_cast<int32_t>(dims[1]),
                     static_cast<int32_t>(count), class_id};
}

void check_scalar(const mxArray *input, const char *id, const char *message) {
  if (!is_real_double_matrix(input, 1, 1)) {
    refuse(id, message);
  }
}

// A [min max] pair that the start search can cover: finite, 0 < min <= max.
void check_range(const mxArray *input, const char *id, const char *message) {
  if (!is_real_double_matrix(input, 1, 2)) {
    refuse(id, message);
  }
  const double *range = mxGetPr(input);
  if (!(std::isfinite(range[0]) && std::isfinite(range[1]) && range[0] > 0.0 &&
        range[0] <= range[1])) {
    refuse(id, message);
  }
}

// A scalar with a finite value above 0 (or, with zero_allowed, at or above 0).
void check_value(const mxArray *input, bool zero_allowed, const char *id, const char *message) {
  check_scalar(input, id, message);
  const double v = mxGetPr(input)[0];
  if (!(std::isfinite(v) && (v > 0.0 || (zero_allowed && v == 0.0)))) {
    refuse(id, message);
  }
}

// check_value of an input already known to be of class double: the tests after that one.
void check_value_of_double(const mxArray *input, bool zero_allowed, const char *id,
                           const char *message) {
  if (mxIsSparse(input) || mxIsComplex(input) || mxGetM(input) != 1 || mxGetN(input) != 1) {
    refuse(id, message);
  }
  const double v = mxGetPr(input)[0];
  if (!(std::isfinite(v) && (v > 0.0 || (zero_allowed && v == 0.0)))) {
    refuse(id, message);
  }
}

// A scalar whole number >= 0 (a thread count, a margin) no larger than most.
void check_count(const mxArray *input, double most, const char *id, const char *message) {
  check_scalar(input, id, message);
  const double v = mxGetPr(input)[0];
  if (!is_whole_count(v) || v > most) {
    refuse(id, message);
  }
}

constexpr double kAnyCount = std::numeric_limits<double>::max(); // a thread count is capped later

// A character row vector (or an empty text) of the host's code units.
bool is_text(const mxArray *input) {
  return mxGetClassID(input) == kClassChar && mxGetNumberOfDimensions_730(input) == 2 &&
         mxGetM(input) <= 1;
}

// Whether a text input spells word (lower-case ASCII), in any case: names and values of options
// match as the hosts' own functions match them.
bool text_is(const mxArray *input, const char *word) {
  const size_t length = std::strlen(word);
  if (!is_text(input) || mxGetN(input) != length) {
    return false;
  }
  const void *data = mxGetData(input);
  for (size_t k = 0; k < length; ++k) {
    uint32_t unit;
#if ZERPINA_HOST_CHAR_BYTES == 1
    unit = static_cast<const unsigned char *>(data)[k];
#else
    unit = static_cast<const uint16_t *>(data)[k];
#endif
    if (unit >= 'A' && unit <= 'Z') {
      unit += 'a' - 'A';
    }
    if (unit != static_cast<unsigned char>(word[k])) {
      return false;
    }
  }
  return true;
}

// The positional inputs of a call of `fixed` of them and one optional more, the rest name-value
// pairs: their count follows from nrhs alone, so no input is looked at before its turn.
int32_t positional_inputs(int32_t nrhs, int32_t fixed) {
  return nrhs <= fixed + 1 ? nrhs : fixed + (nrhs - fixed) % 2;
}

// What a module's pairs may name, and how each failure is reported.
struct OptionRules {
  const char *model_id;
  const char *model_message; // also for a name not known or one without its value
  const char *margin_id;     // null: no 'Margin' (a fit, an estimate)
  const char *margin_message;
  double margin_most;
};

// The name-value pairs from prhs[inputs] on: 'Model' with 'interference' or 'opaque', and for a
// detection 'Margin' with a whole number; the last pair of a name counts.
void check_options(int32_t nrhs, const mxArray *const prhs[], const OptionRules &rules,
                   CallOptions *options) {
  options->model = zerpina::kModelInterference;
  options->margin = 0;
  if ((nrhs - options->inputs) % 2 != 0) {
    refuse(rules.model_id, rules.model_message);
  }
  for (int32_t i = options->inputs; i < nrhs; i += 2) {
    if (text_is(prhs[i], "model")) {
      if (text_is(prhs[i + 1], "interference")) {
        options->model = zerpina::kModelInterference;
      } else if (text_is(prhs[i + 1], "opaque")) {
        options->model = zerpina::kModelOpaque;
      } else {
        refuse(rules.model_id, rules.model_message);
      }
    } else if (rules.margin_id != nullptr && text_is(prhs[i], "margin")) {
      check_count(prhs[i + 1], rules.margin_most, rules.margin_id, rules.margin_message);
      options->margin = truncate_count(mxGetPr(prhs[i + 1])[0]); // whole, within the detector's
    } else {
      refuse(rules.model_id, rules.model_message);
    }
  }
}

} // namespace

FitCall check_fit_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[]) {
  const int32_t inputs = positional_inputs(nrhs, 5);
  if (inputs != 5 && inputs != 6) {
    refuse(ID_FIT "inputCount", MSG_FIT_INPUT_COUNT);
  }
  if (nlhs > 3) {
    refuse(ID_FIT "outputCount", MSG_FIT_OUTPUT_COUNT);
  }
  FitCall call;
  call.regions = check_data(prhs[0], ID_FIT "data", MSG_FIT_DATA);
  // One row of starts per region, x y z r or x y z r a c.
  const mxArray *starts = prhs[1];
  if (!is_real_full_double(starts) || mxGetM(starts) != size_t(call.regions.count)) {
    refuse(ID_FIT "P0", MSG_FIT_P0);
  }
  const size_t columns = mxGetN(starts);
  if (columns != 4 && columns != 6) {
    refuse(ID_FIT "P0", MSG_FIT_P0);
  }
  call.nparams = static_cast<int32_t>(columns);
  check_scalar(prhs[2], ID_FIT "pix", MSG_FIT_PIX);
  check_scalar(prhs[3], ID_FIT "lambda", MSG_FIT_LAMBDA);
  check_scalar(prhs[4], ID_FIT "N", MSG_FIT_N);
  if (inputs == 6) {
    check_count(prhs[5], kAnyCount, ID_FIT "numthreads", MSG_FIT_NUMTHREADS);
  }
  call.options.inputs = inputs;
  check_options(nrhs, prhs, {ID_FIT "Model", MSG_FIT_MODEL, nullptr, nullptr, 0.0}, &call.options);
  return call;
}

RegionStack check_estimate_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[],
                                     CallOptions *options) {
  const int32_t inputs = positional_inputs(nrhs, 7);
  if (inputs != 7 && inputs != 8) {
    refuse(ID_ESTIMATE "inputCount", MSG_ESTIMATE_INPUT_COUNT);
  }
  if (nlhs > 1) {
    refuse(ID_ESTIMATE "outputCount", MSG_ESTIMATE_OUTPUT_COUNT);
  }
  const RegionStack regions = check_data(prhs[0], ID_ESTIMATE "data", MSG_ESTIMATE_DATA);
  if (!is_real_double_matrix(prhs[1], size_t(regions.count), 2)) {
    refuse(ID_ESTIMATE "xy", MSG_ESTIMATE_XY);
  }
  check_scalar(prhs[2], ID_ESTIMATE "pix", MSG_ESTIMATE_PIX);
  check_scalar(prhs[3], ID_ESTIMATE "lambda", MSG_ESTIMATE_LAMBDA);
  check_scalar(prhs[4], ID_ESTIMATE "N", MSG_ESTIMATE_N);
  check_range(prhs[5], ID_ESTIMATE "zrange", MSG_ESTIMATE_ZRANGE);
  check_range(prhs[6], ID_ESTIMATE "rrange", MSG_ESTIMATE_RRANGE);
  if (inputs == 8) {
    check_count(prhs[7], kAnyCount, ID_ESTIMATE "numthreads", MSG_ESTIMATE_NUMTHREADS);
  }
  options->inputs = inputs;
  check_options(nrhs, prhs, {ID_ESTIMATE "Model", MSG_ESTIMATE_MODEL, nullptr, nullptr, 0.0},
                options);
  return regions;
}

RegionStack check_detect_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[],
                                   CallOptions *options) {
  // Two optional inputs (threshold, numthreads): an odd number beyond the six is the threshold
  // and pairs; an even one from two on is both and pairs, or pairs alone where the seventh input
  // is text, asked in its turn and only when it is no double.
  int32_t inputs = nrhs <= 7 ? nrhs : 6 + (nrhs - 6) % 2;
  if (nrhs < 6) {
    refuse(ID_DETECT "inputCount", MSG_DETECT_INPUT_COUNT);
  }
  if (nlhs > 3) {
    refuse(ID_DETECT "outputCount", MSG_DETECT_OUTPUT_COUNT);
  }
  // One frame: a stack of several (or of none) is refused rather than searched as one.
  const RegionStack frame = check_data(prhs[0], ID_DETECT "frame", MSG_DETECT_FRAME);
  if (frame.count != 1) {
    refuse(ID_DETECT "frame", MSG_DETECT_FRAME);
  }
  check_value(prhs[1], false, ID_DETECT "pix", MSG_DETECT_PIX);
  check_value(prhs[2], false, ID_DETECT "lambda", MSG_DETECT_LAMBDA);
  check_value(prhs[3], true, ID_DETECT "N", MSG_DETECT_N);
  check_range(prhs[4], ID_DETECT "zrange", MSG_DETECT_ZRANGE);
  check_range(prhs[5], ID_DETECT "rrange", MSG_DETECT_RRANGE);
  if (inputs == 6 && nrhs >= 8) {
    if (mxIsDouble(prhs[6])) {
      inputs = 8;
      check_value_of_double(prhs[6], false, ID_DETECT "threshold", MSG_DETECT_THRESHOLD);
    } else if (!is_text(prhs[6])) {
      refuse(ID_DETECT "threshold", MSG_DETECT_THRESHOLD);
    }
  } else if (inputs >= 7) {
    check_value(prhs[6], false, ID_DETECT "threshold", MSG_DETECT_THRESHOLD);
  }
  if (inputs == 8) {
    check_count(prhs[7], kAnyCount, ID_DETECT "numthreads", MSG_DETECT_NUMTHREADS);
  }
  // The detector's own bounds, so that its only refusal of a margin reads as this input's.
  const int32_t shorter = std::min(frame.rows, frame.cols);
  const double most = shorter > 0 ? std::min(shorter, zerpina::kMaxMargin) : zerpina::kMaxMargin;
  options->inputs = inputs;
  check_options(nrhs, prhs,
                {ID_DETECT "Model", MSG_DETECT_MODEL, ID_DETECT "Margin", MSG_DETECT_MARGIN, most},
                options);
  return frame;
}
