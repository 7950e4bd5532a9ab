// The loader on Windows: LoadLibrary and GetProcAddress, as a Windows host opens a MEX module.
#include <windows.h>

#include <cstring>

#include "loader.h"

// Opens a MEX module with LoadLibraryA, looks up its mexFunction export and keeps both in one heap
// object, which the caller holds from load_module until unload_module deletes it. Failures come
// back as null or false with a text in *error. The entry point may be called only while the module
// stays loaded.
struct LoadedModule {
  HMODULE handle;
  HostEntry entry;
};

namespace {

std::string last_error_text(const std::string &what) {
  // Read first, because later system calls such as FormatMessageA can replace the thread's last
  // error.
  const DWORD code = GetLastError();
  char buffer[512] = {0};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, buffer, sizeof buffer, nullptr);
  std::string text = what + ": error " + std::to_string(code);
  // A length of 0 means that no system text was found, and the message then ends with the number.
  if (length > 0) {
    text += " (" + std::string(buffer, length) + ")";
  }
  return text;
}

} // namespace

LoadedModule *load_module(const std::string &path, std::string *error) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    *error = last_error_text("cannot load " + path);
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(handle, "mexFunction");
  if (symbol == nullptr) {
    *error = "no mexFunction in " + path;
    // The library is already loaded here, so its reference is given back before the failure is
    // returned.
    FreeLibrary(handle);
    return nullptr;
  }
  LoadedModule *module = new LoadedModule{handle, nullptr};
  // GetProcAddress returns every export as one generic function pointer type.
  static_assert(sizeof(module->entry) == sizeof(symbol), "function pointer sizes differ");
  std::memcpy(&module->entry, &symbol, sizeof(symbol));
  return module;
}

HostEntry module_entry(const LoadedModule *module) { return module->entry; }

bool unload_module(LoadedModule *module, std::string *error) {
  const BOOL freed = FreeLibrary(module->handle);
  delete module;
  if (!freed) {
    *error = last_error_text("FreeLibrary");
    return false;
  }
  return true;
}

bool library_is_loaded(const std::string &name) {
  // GetModuleHandleA adds no reference, so there is nothing to free afterwards.
  return GetModuleHandleA(name.c_str()) != nullptr;
}
