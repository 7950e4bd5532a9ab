# The one release number in its five places: the CMake project, zerpina/version.h, pyproject.toml,
# the Python package and CITATION.cff (cmake -P; SOURCE_DIR, VERSION).
file(STRINGS ${SOURCE_DIR}/core/version.h lines REGEX "^#define ZERPINA_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  set(${part} "")
  foreach(line ${lines})
    if(line MATCHES "^#define ZERPINA_VERSION_${part} +([0-9]+)$")
      set(${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
set(found "core/version.h=${MAJOR}.${MINOR}.${PATCH}")

file(STRINGS ${SOURCE_DIR}/pyproject.toml lines REGEX "^version *= *\"")
string(REGEX REPLACE "^version *= *\"([^\"]*)\".*" "\\1" pyproject "${lines}")
list(APPEND found "pyproject.toml=${pyproject}")

file(STRINGS ${SOURCE_DIR}/python/zerpina/__init__.py lines REGEX "^__version__ *= *\"")
string(REGEX REPLACE "^__version__ *= *\"([^\"]*)\".*" "\\1" package "${lines}")
list(APPEND found "python/zerpina/__init__.py=${package}")

file(STRINGS ${SOURCE_DIR}/CITATION.cff lines REGEX "^version: ")
string(REGEX REPLACE "^version: *\"?([^\"]*)\"?.*" "\\1" citation "${lines}")
list(APPEND found "CITATION.cff=${citation}")

foreach(place ${found})
  string(REGEX REPLACE "^[^=]*=" "" value "${place}")
  if(NOT value STREQUAL VERSION)
    string(JOIN ", " all ${found})
    message(FATAL_ERROR "the CMake project is ${VERSION}, but ${all}")
  endif()
endforeach()
message(STATUS "every place says ${VERSION}")
