// Opening a MEX module file and finding its entry point, as a host does.
#ifndef ZERPINA_HOST_LOADER_H
#define ZERPINA_HOST_LOADER_H

#include <string>

#include "host_api.h"

struct LoadedModule;

// Null, with the reason in *error, when the file cannot be loaded or has no mexFunction.
LoadedModule *load_module(const std::string &path, std::string *error);
HostEntry module_entry(const LoadedModule *module);
// Drops the host's reference; false, with the reason in *error, when the system refused.
bool unload_module(LoadedModule *module, std::string *error);
// Whether a shared object (a path, or a soname such as "libgomp.so.1") is mapped in the process.
bool library_is_loaded(const std::string &name);

#endif
