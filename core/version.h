// The release of the library: the CMake package, zerpina.pc and the Python package carry the same.
#ifndef ZERPINA_CORE_VERSION_H
#define ZERPINA_CORE_VERSION_H

#define ZERPINA_VERSION_MAJOR 0
#define ZERPINA_VERSION_MINOR 1
#define ZERPINA_VERSION_PATCH 0

#endif
