// The host operations the gateways use, declared from what the gateways need of them.
#ifndef ZERPINA_MEX_MEX_HOST_H
#define ZERPINA_MEX_MEX_HOST_H

#include <cstddef>
#include <cstdint>

// Arrays belong to the host; the gateway only passes pointers to them around.
typedef struct mxArray mxArray;

// The complexity flag of a real matrix.
constexpr int32_t kRealMatrix = 0;

// Class numbers that mxGetClassID returns for the numeric classes (the hosts agree on them).
enum HostClassId : int32_t {
  kClassChar = 4, // text, in code units of ZERPINA_HOST_CHAR_BYTES
  kClassDouble = 6,
  kClassSingle = 7,
  kClassInt8 = 8,
  kClassUint8 = 9,
  kClassInt16 = 10,
  kClassUint16 = 11,
  kClassInt32 = 12,
  kClassUint32 = 13,
  kClassInt64 = 14,
  kClassUint64 = 15,
};

// Bytes of one code unit of a text array: MATLAB's are UTF-16 (2), Octave's bytes (its build
// sets 1).
#ifndef ZERPINA_HOST_CHAR_BYTES
#define ZERPINA_HOST_CHAR_BYTES 2
#endif

extern "C" {

// From the host's libmx.
bool mxIsDouble(const mxArray *array);  // class is double
bool mxIsSparse(const mxArray *array);  // stores only its nonzero elements
bool mxIsComplex(const mxArray *array); // has an imaginary part
size_t mxGetM(const mxArray *array);    // rows
size_t mxGetN(const mxArray *array);    // columns (all dimensions after the first)
// The number of dimensions (2 or more) and their sizes, rows first, with sizes of 64 bits.
size_t mxGetNumberOfDimensions_730(const mxArray *array);
const size_t *mxGetDimensions_730(const mxArray *array);
double *mxGetPr(const mxArray *array);      // first real element, column-major
int32_t mxGetClassID(const mxArray *array); // the class's number (HostClassId for numeric ones)
void *mxGetData(const mxArray *array);      // first real element of any class, column-major
// A new zero-filled double matrix; returns a usable matrix or ends the call itself.
mxArray *mxCreateDoubleMatrix_700(int32_t rows, int32_t cols, int32_t complexity);

// From the host's libmex.
// Reports the text as the call's error and ends the call: it never returns.
[[noreturn]] void mexErrMsgTxt(const char *message);
// The same under an error identifier ("component:mnemonic"), the text formatted as by printf.
[[noreturn]] void mexErrMsgIdAndTxt(const char *identifier, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
int mexPrintf(const char *format, ...);

// The module's entry point, called by the host once per call.
void mexFunction(int32_t nlhs, mxArray *plhs[], int32_t nrhs, const mxArray *prhs[]);
}

#endif
