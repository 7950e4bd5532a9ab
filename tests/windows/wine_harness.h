// What the Wine tests of the modules share: a failure count with CHECK, a call's inputs, loading.
#ifndef ZERPINA_TESTS_WINDOWS_WINE_HARNESS_H
#define ZERPINA_TESTS_WINDOWS_WINE_HARNESS_H

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_api.h"
#include "loader.h"

inline int failures = 0;

#define CHECK(condition, what)                                                                     \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      ++failures;                                                                                  \
      std::printf("FAILED %s:%d: %s\n  %s\n", __FILE__, __LINE__, #condition,                      \
                  std::string(what).c_str());                                                      \
    }                                                                                              \
  } while (0)

// The inputs of one call; the arrays live as long as the object.
class Inputs {
public:
  Inputs() = default;
  Inputs(const Inputs &) = delete;
  Inputs &operator=(const Inputs &) = delete;
  ~Inputs() {
    for (mxArray *a : arrays_)
      host_destroy_array(a);
  }
  // A double array of the given values (column-major), or of zeros when values is empty.
  Inputs &add(std::vector<size_t> dims, const std::vector<double> &values = {},
              bool complex = false) {
    mxArray *a = host_create_array(HOST_DOUBLE, complex, dims.size(), dims.data());
    if (!values.empty())
      std::memcpy(host_real_data(a), values.data(), values.size() * sizeof(double));
    arrays_.push_back(a);
    return *this;
  }
  Inputs &scalar(double v) { return add({1, 1}, {v}); }
  // A text row as MATLAB holds it: one UTF-16 code unit a character.
  Inputs &text(const std::string &t) {
    const size_t dims[2] = {1, t.size()};
    mxArray *a = host_create_array(HOST_CHAR, false, 2, dims);
    auto *units = static_cast<uint16_t *>(host_real_data(a));
    for (size_t k = 0; k < t.size(); ++k)
      units[k] = static_cast<unsigned char>(t[k]);
    arrays_.push_back(a);
    return *this;
  }
  const mxArray **data() { return const_cast<const mxArray **>(arrays_.data()); }
  int32_t count() const { return static_cast<int32_t>(arrays_.size()); }
  mxArray *at(size_t k) { return arrays_.at(k); }
  // Input k becomes a, which the object owns from then on.
  void replace(size_t k, mxArray *a) {
    host_destroy_array(arrays_.at(k));
    arrays_.at(k) = a;
  }

private:
  std::vector<mxArray *> arrays_;
};

// What a call of a module left: its status, message and its identifier, printed text, and the
// first three outputs.
struct Outputs {
  int32_t status = 0;
  std::string error, identifier, printed;
  std::vector<double> out[3];
  std::vector<size_t> dims[3];
};

inline Outputs call_module(HostEntry entry, int32_t nlhs, Inputs &in, int32_t nrhs = -1) {
  mxArray *plhs[8] = {nullptr};
  Outputs r;
  r.status = host_call(entry, nlhs, plhs, nrhs < 0 ? in.count() : nrhs, in.data());
  r.error = host_error_message();
  r.identifier = host_error_identifier();
  r.printed = host_printed();
  for (int i = 0; i < 8; ++i) {
    if (plhs[i] == nullptr)
      continue;
    if (i < 3) {
      const double *d = static_cast<const double *>(host_real_data(plhs[i]));
      if (d != nullptr)
        r.out[i].assign(d, d + host_element_count(plhs[i]));
      r.dims[i].assign(host_dims(plhs[i]), host_dims(plhs[i]) + host_ndims(plhs[i]));
    }
    host_destroy_array(plhs[i]);
  }
  return r;
}

// Bit for bit, NaN payloads included.
inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline LoadedModule *load(const std::string &path, HostEntry *entry) {
  std::string error;
  LoadedModule *m = load_module(path, &error);
  CHECK(m != nullptr, path + ": " + error);
  *entry = m != nullptr ? module_entry(m) : nullptr;
  return m;
}

// load, and the module's one export mexFunction, as ordinal 1.
inline LoadedModule *load_checked(const std::string &path, HostEntry *entry) {
  LoadedModule *m = load(path, entry);
  if (m != nullptr) {
    HMODULE h = GetModuleHandleA(path.c_str());
    CHECK(h != nullptr && GetProcAddress(h, "mexFunction") != nullptr &&
              GetProcAddress(h, "mexFunction") == GetProcAddress(h, MAKEINTRESOURCEA(1)) &&
              GetProcAddress(h, MAKEINTRESOURCEA(2)) == nullptr,
          path + ": mexFunction alone, as ordinal 1");
  }
  return m;
}

inline void unload(LoadedModule *m) {
  std::string error;
  CHECK(unload_module(m, &error), error);
}

// The closing line of a run and its exit code.
inline int finish(const std::string &group) {
  std::printf("%s: %d failure(s)\n", group.c_str(), failures);
  return failures == 0 ? 0 : 1;
}

// The main of a test given two module files: run(first, second), then the closing line.
inline int two_module_main(int argc, char **argv, const char *usage, const std::string &group,
                           void (*run)(const std::string &, const std::string &)) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  run(argv[1], argv[2]);
  return finish(group);
}

#endif
