// The class test that every input the gateways read passes first, shared by all the modules, and
// the error exit under an identifier.
#ifndef ZERPINA_MEX_INPUT_CHECKS_H
#define ZERPINA_MEX_INPUT_CHECKS_H

#include <cmath>

#include "mex_host.h"

// Class double, full and real: the elements are there to be read as doubles. The && chain keeps
// the order of the three tests and makes none after the first failure. A sparse matrix stores
// only its nonzeros, so the element to be read may not exist: it is refused.
inline bool is_real_full_double(const mxArray *input) {
  return mxIsDouble(input) && !mxIsSparse(input) && !mxIsComplex(input);
}

// A real full double matrix of exactly rows x columns (no further dimensions).
inline bool is_real_double_matrix(const mxArray *input, size_t rows, size_t columns) {
  return is_real_full_double(input) && mxGetM(input) == rows && mxGetN(input) == columns;
}

// A count given as a double (threads, a margin): finite, whole and not negative.
inline bool is_whole_count(double value) {
  return std::isfinite(value) && value >= 0.0 && value == std::floor(value);
}

// Ends the call with message under the error identifier id ("zerpina:<module>:<what>"); the
// message is the format's argument, never the format, so no character of it is taken as one.
[[noreturn]] inline void refuse(const char *id, const char *message) {
  mexErrMsgIdAndTxt(id, "%s", message);
}

#endif
