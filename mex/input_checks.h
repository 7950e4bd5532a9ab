// The class test that every input the gateways read passes first, shared by all the modules.
#ifndef ZERPINA_MEX_INPUT_CHECKS_H
#define ZERPINA_MEX_INPUT_CHECKS_H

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

#endif
