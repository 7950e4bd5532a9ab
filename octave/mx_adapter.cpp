// The one host operation that Octave names differently: matrix creation with 32-bit sizes.
#include <cstdint>

#include "mex.h"

// The gateway calls the 32-bit-size creation by its MATLAB name; Octave spells it without the
// suffix and takes 64-bit sizes. Sizes pass on unchanged, negative ones included: they are the
// host's to judge, and Octave refuses them with an error of its own.
extern "C" mxArray *mxCreateDoubleMatrix_700(int32_t m, int32_t n, int32_t complexity) {
  return mxCreateDoubleMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n),
                              complexity == 0 ? mxREAL : mxCOMPLEX);
}
