// The stand-in host's own interface for tests: arrays of every class, calls, the operation log.
#ifndef ZERPINA_HOST_HOST_API_H
#define ZERPINA_HOST_HOST_API_H

#include <cstddef>
#include <cstdint>

#include "mex_host.h"

#if defined(_WIN32)
#if defined(ZERPINA_HOST_BUILDING)
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#else
#define HOST_API __attribute__((visibility("default")))
#endif

// Classes of the arrays a user can pass.
enum HostClass : int32_t {
  HOST_DOUBLE,
  HOST_SINGLE,
  HOST_INT8,
  HOST_UINT8,
  HOST_INT16,
  HOST_UINT16,
  HOST_INT32,
  HOST_UINT32,
  HOST_INT64,
  HOST_UINT64,
  HOST_LOGICAL,
  HOST_CHAR,
};

// Operations the log records.
enum HostOp : int32_t {
  HOST_OP_IS_DOUBLE,
  HOST_OP_IS_COMPLEX,
  HOST_OP_GET_M,
  HOST_OP_GET_N,
  HOST_OP_GET_PR,
  HOST_OP_CREATE_DOUBLE_MATRIX,
  HOST_OP_ERR_MSG_TXT,
  HOST_OP_PRINTF,
  HOST_OP_SET_NUM_THREADS, // recorded by an interposer of the OpenMP runtime's call
  HOST_OP_IS_SPARSE,
  HOST_OP_GET_NDIMS,
  HOST_OP_GET_DIMS,
  HOST_OP_GET_CLASS_ID,
  HOST_OP_GET_DATA,
};

// Which array an operation was given.
constexpr int32_t HOST_NO_ARRAY = -1;
constexpr int32_t HOST_CREATED_ARRAY = -2; // an array created during the current call
constexpr int32_t HOST_OTHER_ARRAY = -3;

struct HostLogEntry {
  int32_t op;    // HostOp
  int32_t array; // input position from 0, or one of the values above
  int64_t a;     // rows and columns of a creation; the thread count
  int64_t b;
};

typedef void (*HostEntry)(int32_t nlhs, mxArray *plhs[], int32_t nrhs, const mxArray *prhs[]);

extern "C" {

// A zero-filled array; fewer than two dimensions are padded with 1.
HOST_API mxArray *host_create_array(int32_t cls, bool complex, size_t ndims, const size_t *dims);
// A sparse rows x cols matrix (double or logical) whose data holds only `nonzeros` stored values,
// zero-filled, as a host's sparse storage does.
HOST_API mxArray *host_create_sparse(int32_t cls, bool complex, size_t rows, size_t cols,
                                     size_t nonzeros);
HOST_API void host_destroy_array(mxArray *array);
HOST_API int32_t host_class(const mxArray *array);
HOST_API size_t host_ndims(const mxArray *array);
HOST_API const size_t *host_dims(const mxArray *array);
HOST_API bool host_is_complex(const mxArray *array);
HOST_API bool host_is_sparse(const mxArray *array);
HOST_API size_t host_element_count(const mxArray *array); // of a sparse matrix: its stored values
HOST_API size_t host_element_size(int32_t cls);           // bytes of one element of the class
HOST_API void *host_real_data(mxArray *array);            // null when the array has no elements
HOST_API void *host_imag_data(mxArray *array);            // null unless complex with elements
// Arrays that exist now, whoever made them.
HOST_API size_t host_live_arrays();

// Calls entry as a host does: clears the log and the captured output, gives the module the slots
// (plhs must hold at least one), and returns 0, or 1 when the call ended in an error; then every
// array that the call created is destroyed and its slots are null. Arrays left in the slots of a
// successful call belong to the caller.
HOST_API int32_t host_call(HostEntry entry, int32_t nlhs, mxArray *plhs[], int32_t nrhs,
                           const mxArray *prhs[]);
HOST_API const char *host_error_message(); // of the last failed call, "" otherwise
// The identifier the last failed call's error was given, "" for none (mexErrMsgTxt).
HOST_API const char *host_error_identifier();
HOST_API const char *host_printed(); // everything printed since the last call began
HOST_API size_t host_log_size();
HOST_API HostLogEntry host_log_entry(size_t index);
HOST_API void host_log(int32_t op, const mxArray *array, int64_t a, int64_t b);

// Largest matrix, in bytes, that the creation grants; a larger one ends the call as out of memory.
HOST_API void host_set_matrix_limit(uint64_t bytes);

// For libmex: ends the current call with the text as its error, under an identifier or "".
[[noreturn]] HOST_API void host_end_call(const char *message);
[[noreturn]] HOST_API void host_end_call_with_id(const char *identifier, const char *message);
HOST_API void host_print(const char *text);
}

#endif
