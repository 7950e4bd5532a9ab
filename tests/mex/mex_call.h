// Calls of a module file through the stand-in host, with the inputs they take and what they left.
#ifndef ZERPINA_TESTS_MEX_MEX_CALL_H
#define ZERPINA_TESTS_MEX_MEX_CALL_H

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "loader.h"

// Destroys the arrays of one test.
class Arrays {
public:
  Arrays() = default;
  Arrays(const Arrays &) = delete;
  Arrays &operator=(const Arrays &) = delete;
  ~Arrays() {
    for (mxArray *a : owned_) {
      host_destroy_array(a);
    }
  }

  mxArray *make(HostClass cls, bool complex, std::vector<size_t> dims) {
    mxArray *a = host_create_array(cls, complex, dims.size(), dims.data());
    owned_.push_back(a);
    return a;
  }
  // A real double array holding values in column-major order.
  mxArray *doubles(std::vector<size_t> dims, std::initializer_list<double> values) {
    mxArray *a = make(HOST_DOUBLE, false, std::move(dims));
    if (values.size() > 0) {
      std::memcpy(host_real_data(a), values.begin(), values.size() * sizeof(double));
    }
    return a;
  }
  mxArray *scalar(double v) { return doubles({1, 1}, {v}); }
  mxArray *row(double a, double b) { return doubles({1, 2}, {a, b}); }
  void own(mxArray *a) {
    if (a != nullptr) {
      owned_.push_back(a);
    }
  }

private:
  std::vector<mxArray *> owned_;
};

// A real double array of dims holding values (column-major), or none when values is empty.
inline mxArray *array_of(Arrays &arrays, std::vector<size_t> dims,
                         const std::vector<double> &values) {
  mxArray *a = arrays.make(HOST_DOUBLE, false, std::move(dims));
  if (!values.empty()) {
    std::memcpy(host_real_data(a), values.data(), values.size() * sizeof(double));
  }
  return a;
}

// A text row as MATLAB holds it: one UTF-16 code unit a character.
inline mxArray *text_of(Arrays &arrays, const std::string &text) {
  mxArray *a = arrays.make(HOST_CHAR, false, {1, text.size()});
  auto *units = static_cast<uint16_t *>(host_real_data(a));
  for (size_t k = 0; k < text.size(); ++k) {
    units[k] = static_cast<unsigned char>(text[k]);
  }
  return a;
}

inline std::vector<double> values_of(mxArray *a) {
  const double *d = static_cast<const double *>(host_real_data(a));
  return d == nullptr ? std::vector<double>() : std::vector<double>(d, d + host_element_count(a));
}

inline std::vector<size_t> dims_of(const mxArray *a) {
  return std::vector<size_t>(host_dims(a), host_dims(a) + host_ndims(a));
}

// Bit for bit, NaN payloads included.
inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// What one call left behind. The output, when there is one, is owned by the test's Arrays.
struct CallResult {
  bool failed = false;
  std::string error;
  std::string identifier; // of the error, "" for none
  std::string printed;
  std::vector<HostLogEntry> log;
  mxArray *out = nullptr;
};

// Parameters of a valid call (lengths in micrometres), the image small so that calls are quick.
struct Inputs {
  double x = 3.0, y = -2.0, z = 20000.0, r = 12.0, pix = 5.5, lambda = 0.532;
  double rows = 24, cols = 20, flag = 0, N = 0;
};

inline std::vector<const mxArray *> make_inputs(Arrays &arrays, const Inputs &in) {
  return {arrays.scalar(in.x),          arrays.scalar(in.y),    arrays.scalar(in.z),
          arrays.scalar(in.r),          arrays.scalar(in.pix),  arrays.scalar(in.lambda),
          arrays.row(in.rows, in.cols), arrays.scalar(in.flag), arrays.scalar(in.N)};
}

// The name of a logged operation, as the tests' expected logs spell it.
inline std::string op_name(int32_t op) {
  switch (op) {
  case HOST_OP_IS_DOUBLE:
    return "isdouble";
  case HOST_OP_GET_CLASS_ID:
    return "getclassid";
  case HOST_OP_GET_DATA:
    return "getdata";
  case HOST_OP_IS_SPARSE:
    return "issparse";
  case HOST_OP_IS_COMPLEX:
    return "iscomplex";
  case HOST_OP_GET_M:
    return "getm";
  case HOST_OP_GET_N:
    return "getn";
  case HOST_OP_GET_NDIMS:
    return "ndims";
  case HOST_OP_GET_DIMS:
    return "dims";
  case HOST_OP_GET_PR:
    return "getpr";
  case HOST_OP_CREATE_DOUBLE_MATRIX:
    return "create";
  case HOST_OP_ERR_MSG_TXT:
    return "errmsg";
  case HOST_OP_PRINTF:
    return "printf";
  case HOST_OP_SET_NUM_THREADS:
    return "setthreads";
  default:
    return "op" + std::to_string(op);
  }
}

// One operation a line: "getm 1", "create 3 4", "setthreads 2", "getpr out".
inline std::string log_text(const std::vector<HostLogEntry> &log) {
  std::string text;
  for (const HostLogEntry &e : log) {
    text += op_name(e.op);
    if (e.op == HOST_OP_CREATE_DOUBLE_MATRIX) {
      text += " " + std::to_string(e.a) + " " + std::to_string(e.b);
    } else if (e.op == HOST_OP_SET_NUM_THREADS) {
      text += " " + std::to_string(e.a);
    } else if (e.array >= 0) {
      text += " " + std::to_string(e.array);
    } else if (e.array == HOST_CREATED_ARRAY) {
      text += " out";
    }
    text += "\n";
  }
  return text;
}

// One module file loaded for the life of the object.
class Module {
public:
  explicit Module(const std::string &path) : path_(path) {
    std::string error;
    module_ = load_module(path, &error);
    if (module_ == nullptr) {
      ADD_FAILURE() << "cannot load " << path << ": " << error;
    }
  }
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;
  ~Module() {
    if (module_ != nullptr) {
      std::string error;
      EXPECT_TRUE(unload_module(module_, &error)) << error;
    }
  }
  bool loaded() const { return module_ != nullptr; }

  // nrhs defaults to the number of inputs given; more may be given than passed.
  CallResult call(Arrays &arrays, int32_t nlhs, const std::vector<const mxArray *> &inputs,
                  int32_t nrhs = -1) {
    CallResult result;
    if (module_ == nullptr) {
      result.failed = true;
      result.error = "module not loaded";
      return result;
    }
    std::vector<mxArray *> plhs(nlhs > 1 ? size_t(nlhs) : 1, nullptr);
    std::vector<const mxArray *> prhs(inputs);
    prhs.push_back(nullptr); // never handed out as an input
    const int32_t n = nrhs < 0 ? int32_t(inputs.size()) : nrhs;
    result.failed = host_call(module_entry(module_), nlhs, plhs.data(), n, prhs.data()) != 0;
    result.error = host_error_message();
    result.identifier = host_error_identifier();
    result.printed = host_printed();
    for (size_t i = 0; i < host_log_size(); ++i) {
      result.log.push_back(host_log_entry(i));
    }
    result.out = plhs[0];
    for (mxArray *a : plhs) {
      arrays.own(a);
    }
    return result;
  }

private:
  std::string path_;
  LoadedModule *module_ = nullptr;
};

// The outputs of one call, all slots kept.
struct Outputs {
  bool failed = false;
  std::string error;
  std::string identifier; // of the error, "" for none
  std::string log;
  mxArray *out[3] = {nullptr, nullptr, nullptr};
};

// One module file loaded for the life of the object; a call keeps its first three outputs.
class Loaded {
public:
  explicit Loaded(const char *path) {
    std::string error;
    module_ = load_module(path, &error);
    EXPECT_NE(module_, nullptr) << error;
  }
  Loaded(const Loaded &) = delete;
  Loaded &operator=(const Loaded &) = delete;
  ~Loaded() {
    std::string error;
    if (module_ != nullptr) {
      EXPECT_TRUE(unload_module(module_, &error)) << error;
    }
  }
  Outputs call(Arrays &arrays, int32_t nlhs, std::vector<const mxArray *> prhs, int32_t nrhs = -1) {
    Outputs o;
    mxArray *plhs[8] = {nullptr};
    prhs.push_back(nullptr); // never handed out as an input
    const int32_t n = nrhs < 0 ? int32_t(prhs.size()) - 1 : nrhs;
    o.failed = module_ == nullptr || host_call(module_entry(module_), nlhs, plhs, n, prhs.data());
    o.error = host_error_message();
    o.identifier = host_error_identifier();
    for (size_t i = 0; i < host_log_size(); ++i) {
      o.log += log_text({host_log_entry(i)});
    }
    for (int i = 0; i < 8; ++i) {
      arrays.own(plhs[i]);
      if (i < 3) {
        o.out[i] = plhs[i];
      }
    }
    return o;
  }

private:
  LoadedModule *module_ = nullptr;
};

#endif
