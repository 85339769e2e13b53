option(TROVIK_WERROR "Treat compiler warnings as errors (on in make test)" OFF)

# Warnings for every target of the project.
# GCC 12 reports overlapping copies inside std::string's own replace once it inlines it at -O2 and
# above (GCC bug 105329, fixed in 13): the finding is about the library's code, never about ours, and
# it stopped a release build with warnings as errors at assignments such as `text = ";"`.
set(TROVIK_COMPILER_QUIRKS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(TROVIK_COMPILER_QUIRKS -Wno-restrict)
endif()

function(trovik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${TROVIK_COMPILER_QUIRKS}
    $<$<BOOL:${TROVIK_WERROR}>:-Werror>)
endfunction()
