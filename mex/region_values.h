// The regions of zerpina_fit and zerpina_estimate in any real numeric class, read as doubles.
#ifndef ZERPINA_MEX_REGION_VALUES_H
#define ZERPINA_MEX_REGION_VALUES_H

#include <cstddef>
#include <cstdint>

#include "mex_host.h"

// The class of a full real numeric array (HostClassId), or 0 for any other array. A double
// array is tested as every other input is, by mxIsDouble alone; only another class is asked
// for its number.
int32_t real_full_numeric_class(const mxArray *input);

// The first element of a checked array: mxGetPr for a double array, mxGetData for the others.
const void *region_pointer(const mxArray *input, int32_t class_id);

// `count` elements of class `class_id` (not double) converted to a new block of doubles, which
// the caller frees; null when the block could not be allocated.
double *regions_as_double(const void *from, int32_t class_id, size_t count);

#endif
