// The host operations that Octave names differently: matrix creation with 32-bit sizes, and the
// dimensions with 64-bit sizes.
#include <cstddef>
#include <cstdint>

#include "mex.h"

// The gateway calls the 32-bit-size creation by its MATLAB name; Octave spells it without the
// suffix and takes 64-bit sizes. Sizes pass on unchanged, negative ones included: they are the
// host's to judge, and Octave refuses them with an error of its own. A real matrix is created
// without zeroing it first: the gateway writes every element of what it creates before the call
// returns (the image, or NaN in every element ahead of an error), so the zeros would only cost
// a pass over the memory.
extern "C" mxArray *mxCreateDoubleMatrix_700(int32_t m, int32_t n, int32_t complexity) {
  if (complexity == 0 && m >= 0 && n >= 0) {
    return mxCreateUninitNumericMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n),
                                       mxDOUBLE_CLASS, mxREAL);
  }
  return mxCreateDoubleMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n),
                              complexity == 0 ? mxREAL : mxCOMPLEX);
}

// Octave's sizes are signed 64-bit integers, never negative: the same bits as size_t, which may
// read them (an unsigned and a signed type of one size may alias).
static_assert(sizeof(mwSize) == sizeof(size_t) && static_cast<mwSize>(-1) < 0,
              "Octave's mwSize is not the signed counterpart of size_t");

extern "C" size_t mxGetNumberOfDimensions_730(const mxArray *array) {
  return static_cast<size_t>(mxGetNumberOfDimensions(array));
}

extern "C" const size_t *mxGetDimensions_730(const mxArray *array) {
  return reinterpret_cast<const size_t *>(mxGetDimensions(array));
}

// mxGetClassID and mxGetData are Octave's own; its numbers for the numeric classes must be the
// ones the gateway tests for (HostClassId in mex_host.h, which cannot be included beside mex.h).
static_assert(mxDOUBLE_CLASS == 6 && mxSINGLE_CLASS == 7 && mxINT8_CLASS == 8 &&
                  mxUINT8_CLASS == 9 && mxINT16_CLASS == 10 && mxUINT16_CLASS == 11 &&
                  mxINT32_CLASS == 12 && mxUINT32_CLASS == 13 && mxINT64_CLASS == 14 &&
                  mxUINT64_CLASS == 15,
              "Octave numbers its classes otherwise");
