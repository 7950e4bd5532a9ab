// The loader on systems with dlopen: one local, immediately bound handle per loaded module.
#include <dlfcn.h>

#include <cstring>

#include "loader.h"

struct LoadedModule {
  void *handle;
  HostEntry entry;
};

LoadedModule *load_module(const std::string &path, std::string *error) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  void *symbol = dlsym(handle, "mexFunction");
  if (symbol == nullptr) {
    *error = "no mexFunction in " + path;
    dlclose(handle);
    return nullptr;
  }
  LoadedModule *module = new LoadedModule{handle, nullptr};
  // POSIX guarantees that a dlsym result converts to a function pointer.
  static_assert(sizeof(module->entry) == sizeof(symbol), "function and object pointers differ");
  std::memcpy(&module->entry, &symbol, sizeof(symbol));
  return module;
}

HostEntry module_entry(const LoadedModule *module) { return module->entry; }

bool unload_module(LoadedModule *module, std::string *error) {
  const int status = dlclose(module->handle);
  delete module;
  if (status != 0) {
    *error = dlerror();
    return false;
  }
  return true;
}

bool library_is_loaded(const std::string &name) {
  void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}
