// Stand-in libmx: arrays of every class, the matrix operations, calls, the log and the output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "host_api.h"

// Keeps arrays in process memory and runs one module call at a time, recording what the module
// asked for. host_call opens the call, clears the previous call's results and invokes the entry.
// The mx functions log each request and then read the array's fields or make a new matrix.
// host_end_call leaves the module by throwing CallEnded, which host_call turns into status 1. The
// live set knows every array not yet destroyed, while the created list covers those the module
// made, so host_call can free what was not handed over. This state is shared and unlocked.
struct mxArray {
  int32_t cls;
  bool complex;
  bool sparse;
  std::vector<size_t> dims;
  size_t count; // elements stored
  void *re;
  void *im;
};

namespace {

// Thrown where the host ends a call and caught in host_call, both inside this library, so the
// unwind never needs two C++ runtimes to agree on a type; it only passes through the module.
struct CallEnded {};

// Arrays enter in store_array and leave in destroy, so its size is the number still allocated,
// which host_live_arrays reports.
std::unordered_set<mxArray *> live;
std::vector<mxArray *> created; // during the current call
std::vector<HostLogEntry> log_entries;
std::string printed;
std::string error_message;
std::string error_identifier;
bool in_call = false;
const mxArray *const *call_inputs = nullptr;
int32_t call_input_count = 0;
// Bytes of element data allowed to one matrix made by mxCreateDoubleMatrix_700. The default 8 <<
// 30 is 8589934592 bytes, or 1073741824 real doubles: 32768 x 32768 just fits. host_call does not
// reset it.
uint64_t matrix_limit = uint64_t(8) << 30;

size_t element_size(int32_t cls) {
  switch (cls) {
  case HOST_DOUBLE:
  case HOST_INT64:
  case HOST_UINT64:
    return 8;
  case HOST_SINGLE:
  case HOST_INT32:
  case HOST_UINT32:
    return 4;
  case HOST_INT16:
  case HOST_UINT16:
  case HOST_CHAR: // UTF-16 code units
    return 2;
  default:
    return 1;
  }
}

// Compares addresses and never reads the array. Inputs come first, so an array passed twice is
// reported at its lower index. Outside a call the input count is 0 and no input can match.
int32_t array_role(const mxArray *array) {
  if (array == nullptr) {
    return HOST_NO_ARRAY;
  }
  for (int32_t i = 0; i < call_input_count; ++i) {
    if (call_inputs[i] == array) {
      return i;
    }
  }
  for (const mxArray *c : created) {
    if (c == array) {
      return HOST_CREATED_ARRAY;
    }
  }
  return HOST_OTHER_ARRAY;
}

// Null when count * size bytes do not fit in the limit or in memory.
mxArray *store_array(int32_t cls, bool complex, bool sparse, std::vector<size_t> dims, size_t count,
                     uint64_t limit) {
  const size_t size = element_size(cls);
  // Dividing the limit instead of multiplying the count cannot overflow. With 1000 bytes and
  // complex doubles, 1000 / 8 / 2 gives at most 62 elements.
  if (count > limit / size / (complex ? 2 : 1)) {
    return nullptr;
  }
  mxArray *array = new mxArray{cls, complex, sparse, std::move(dims), count, nullptr, nullptr};
  // An empty array keeps null data pointers. Skipping calloc for it also means that a null result
  // below can only be a failed allocation.
  if (count > 0) {
    array->re = std::calloc(count, size);
    array->im = complex ? std::calloc(count, size) : nullptr;
    if (array->re == nullptr || (complex && array->im == nullptr)) {
      // Either part may be the one that failed; free accepts null, so both can be released without
      // asking which.
      std::free(array->re);
      std::free(array->im);
      delete array;
      return nullptr;
    }
  }
  live.insert(array);
  return array;
}

// A full array: every element stored.
mxArray *new_array(int32_t cls, bool complex, std::vector<size_t> dims, uint64_t limit) {
  size_t count = 1;
  for (size_t d : dims) {
    // Tests the product before forming it, since size_t would wrap silently to a small count. A
    // zero dimension is excluded to avoid dividing by zero.
    if (d != 0 && count > SIZE_MAX / d) {
      return nullptr;
    }
    count *= d;
  }
  return store_array(cls, complex, false, std::move(dims), count, limit);
}

void destroy(mxArray *array) {
  // An address not in the live set is ignored without being read, so destroying the same array
  // twice does nothing the second time.
  if (array == nullptr || live.erase(array) == 0) {
    return;
  }
  std::free(array->re);
  std::free(array->im);
  delete array;
}

} // namespace

extern "C" {

HOST_API size_t host_element_size(int32_t cls) { return element_size(cls); }

HOST_API mxArray *host_create_array(int32_t cls, bool complex, size_t ndims, const size_t *dims) {
  std::vector<size_t> d(dims, dims + ndims);
  // Every array has at least two dimensions, which mxGetM relies on when it reads dims[0]. One
  // dimension of 5 becomes 5 x 1, and none becomes 1 x 1.
  while (d.size() < 2) {
    d.push_back(1);
  }
  // The matrix limit does not apply to arrays made here. They are not put on the created list
  // either, so they outlive a call until host_destroy_array.
  return new_array(cls, complex, std::move(d), UINT64_MAX);
}

HOST_API mxArray *host_create_sparse(int32_t cls, bool complex, size_t rows, size_t cols,
                                     size_t nonzeros) {
  // The stored count is the number of nonzeros, not rows * cols: a 100 x 100 array with 7 nonzeros
  // has an element count of 7.
  return store_array(cls, complex, true, std::vector<size_t>{rows, cols}, nonzeros, UINT64_MAX);
}

HOST_API void host_destroy_array(mxArray *array) { destroy(array); }
HOST_API int32_t host_class(const mxArray *array) { return array->cls; }
HOST_API bool host_is_complex(const mxArray *array) { return array->complex; }
HOST_API bool host_is_sparse(const mxArray *array) { return array->sparse; }
HOST_API size_t host_ndims(const mxArray *array) { return array->dims.size(); }
HOST_API const size_t *host_dims(const mxArray *array) { return array->dims.data(); }
HOST_API size_t host_element_count(const mxArray *array) { return array->count; }
HOST_API void *host_real_data(mxArray *array) { return array->re; }
HOST_API void *host_imag_data(mxArray *array) { return array->im; }
HOST_API size_t host_live_arrays() { return live.size(); }

HOST_API void host_log(int32_t op, const mxArray *array, int64_t a, int64_t b) {
  // The role is worked out now and stored in place of the pointer, so an entry can still be read
  // after its array is destroyed.
  log_entries.push_back(HostLogEntry{op, array_role(array), a, b});
}

HOST_API size_t host_log_size() { return log_entries.size(); }
HOST_API HostLogEntry host_log_entry(size_t index) { return log_entries.at(index); }
// The pointer refers to the library's own string; copy the text if it must survive the next
// host_call, which clears it.
HOST_API const char *host_error_message() { return error_message.c_str(); }
HOST_API const char *host_error_identifier() { return error_identifier.c_str(); }
HOST_API const char *host_printed() { return printed.c_str(); }
HOST_API void host_set_matrix_limit(uint64_t bytes) { matrix_limit = bytes; }
HOST_API void host_print(const char *text) { printed += text; }

HOST_API void host_end_call(const char *message) {
  // Without a running host_call nothing would catch CallEnded, so the process stops with the
  // message instead.
  if (!in_call) {
    std::fprintf(stderr, "host: call ended outside a call: %s\n", message);
    std::abort();
  }
  // Copied before the throw, because unwinding may destroy the caller's string, as it does with
  // the local text of mexErrMsgIdAndTxt.
  error_message = message;
  throw CallEnded{};
}

HOST_API void host_end_call_with_id(const char *identifier, const char *message) {
  // Set first because host_end_call does not return. An exit without an identifier leaves the
  // empty one from the start of the call.
  error_identifier = identifier;
  host_end_call(message);
}

HOST_API int32_t host_call(HostEntry entry, int32_t nlhs, mxArray *plhs[], int32_t nrhs,
                           const mxArray *prhs[]) {
  log_entries.clear();
  printed.clear();
  error_message.clear();
  error_identifier.clear();
  if (in_call) {
    error_message = "host: nested call";
    return 1;
  }
  // The first output slot exists even when nlhs is 0, so plhs must have room for at least one
  // pointer.
  const int32_t slots = nlhs > 1 ? nlhs : 1;
  for (int32_t i = 0; i < slots; ++i) {
    // A slot the module leaves unset stays null and matches no created array in the test after the
    // call.
    plhs[i] = nullptr;
  }
  in_call = true;
  call_inputs = prhs;
  call_input_count = nrhs;
  int32_t status = 0;
  try {
    entry(nlhs, plhs, nrhs, prhs);
  } catch (const CallEnded &) {
    status = 1;
  } catch (...) {
    error_message = "host: the module threw an exception";
    status = 1;
  }
  in_call = false;
  call_inputs = nullptr;
  call_input_count = 0;
  // A failed call leaves nothing; a successful one hands over its slots and drops the rest.
  for (mxArray *array : created) {
    bool kept = false;
    // After a failure the loop does not run, so every created array is destroyed. After a success
    // with A and B created and plhs[0] set to A, only B is.
    for (int32_t i = 0; status == 0 && i < slots; ++i) {
      kept = kept || plhs[i] == array;
    }
    if (!kept) {
      destroy(array);
    }
  }
  // Forgets the kept arrays without freeing them; from here the caller releases them with
  // host_destroy_array.
  created.clear();
  if (status != 0) {
    for (int32_t i = 0; i < slots; ++i) {
      // The arrays these slots may point to were just destroyed.
      plhs[i] = nullptr;
    }
  }
  return status;
}

// The operations of the module's libmx.

HOST_API bool mxIsDouble(const mxArray *array) {
  host_log(HOST_OP_IS_DOUBLE, array, 0, 0);
  return array->cls == HOST_DOUBLE;
}

HOST_API bool mxIsSparse(const mxArray *array) {
  host_log(HOST_OP_IS_SPARSE, array, 0, 0);
  return array->sparse;
}

HOST_API bool mxIsComplex(const mxArray *array) {
  host_log(HOST_OP_IS_COMPLEX, array, 0, 0);
  return array->complex;
}

HOST_API size_t mxGetM(const mxArray *array) {
  host_log(HOST_OP_GET_M, array, 0, 0);
  return array->dims[0];
}

HOST_API size_t mxGetN(const mxArray *array) {
  host_log(HOST_OP_GET_N, array, 0, 0);
  // Later dimensions are folded into the columns: a 4 x 5 x 3 array gives 15.
  size_t n = 1;
  for (size_t i = 1; i < array->dims.size(); ++i) {
    n *= array->dims[i];
  }
  return n;
}

HOST_API size_t mxGetNumberOfDimensions_730(const mxArray *array) {
  host_log(HOST_OP_GET_NDIMS, array, 0, 0);
  return array->dims.size();
}

HOST_API const size_t *mxGetDimensions_730(const mxArray *array) {
  host_log(HOST_OP_GET_DIMS, array, 0, 0);
  return array->dims.data();
}

HOST_API double *mxGetPr(const mxArray *array) {
  host_log(HOST_OP_GET_PR, array, 0, 0);
  return static_cast<double *>(array->re);
}

// The numbers a host gives its classes; HostClass numbers the numeric ones in the same order.
HOST_API int32_t mxGetClassID(const mxArray *array) {
  host_log(HOST_OP_GET_CLASS_ID, array, 0, 0);
  // The default case below carries over a class by its distance from double, so both numberings
  // must span the same range.
  static_assert(HOST_UINT64 - HOST_DOUBLE == kClassUint64 - kClassDouble, "numeric classes");
  switch (array->cls) {
  case HOST_LOGICAL:
    return 3;
  case HOST_CHAR:
    return 4;
  default:
    return kClassDouble + (array->cls - HOST_DOUBLE);
  }
}

HOST_API void *mxGetData(const mxArray *array) {
  host_log(HOST_OP_GET_DATA, array, 0, 0);
  return array->re;
}

// Negative sizes make an empty matrix; one beyond the limit or memory ends the call.
HOST_API mxArray *mxCreateDoubleMatrix_700(int32_t rows, int32_t cols, int32_t complexity) {
  host_log(HOST_OP_CREATE_DOUBLE_MATRIX, nullptr, rows, cols);
  std::vector<size_t> dims{rows > 0 ? size_t(rows) : 0, cols > 0 ? size_t(cols) : 0};
  mxArray *array = new_array(HOST_DOUBLE, complexity != 0, std::move(dims), matrix_limit);
  if (array == nullptr) {
    // Does not return, so the array is not null below.
    host_end_call("Out of memory. The matrix could not be created.");
  }
  if (in_call) {
    // Lets host_call free the matrix if the module does not return it. Outside a call it belongs
    // to the caller.
    created.push_back(array);
  }
  return array;
}
}
