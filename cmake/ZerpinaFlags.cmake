# Compile flags shared by every zerpina target: warnings, exact floating point, SSE4.1 floor.

# Flags that fix the arithmetic; the core and the modules must all use them.
set(ZERPINA_FP_FLAGS -ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  # floor becomes one roundsd instruction.
  list(APPEND ZERPINA_FP_FLAGS -msse4.1)
endif()
set(ZERPINA_WARNING_FLAGS -Wall -Wextra -Wpedantic)
# Nothing in the core or the gateways throws or catches: without exception tables no piece of the
# C++ runtime is linked into a module; unwind tables stay, so that a host whose error exit
# unwinds can pass through the module's frames.
set(ZERPINA_MODULE_EH_FLAGS -fno-exceptions -fasynchronous-unwind-tables)

if(ZERPINA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# Other sanitizer runs (clang's ThreadSanitizer, its wider UBSan checks) name their flags here.
set(ZERPINA_SANITIZER_FLAGS "" CACHE STRING
    "Sanitizer flags for every target's compile and link, e.g. -fsanitize=thread")
if(ZERPINA_SANITIZER_FLAGS)
  separate_arguments(_zerpina_san UNIX_COMMAND "${ZERPINA_SANITIZER_FLAGS}")
  add_compile_options(${_zerpina_san} -fno-omit-frame-pointer)
  add_link_options(${_zerpina_san})
endif()

# zerpina_target_flags(<target>): warnings and the exact-arithmetic flags.
function(zerpina_target_flags target)
  target_compile_options(${target} PRIVATE ${ZERPINA_WARNING_FLAGS} ${ZERPINA_FP_FLAGS})
endfunction()

# zerpina_add_skip(<test> <label> <text> <required>): a test that says why a group does not run.
# It counts as skipped, or as failed where the group is required (ZERPINA_REQUIRE_ALL, as in CI).
function(zerpina_add_skip name label text required)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "${text}")
  if(required)
    set(verdict FAIL_REGULAR_EXPRESSION)
  else()
    set(verdict SKIP_REGULAR_EXPRESSION)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} ${verdict} "not (built|run)")
endfunction()
