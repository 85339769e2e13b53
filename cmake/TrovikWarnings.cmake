option(TROVIK_WERROR "Treat compiler warnings as errors (on in make test)" OFF)

# Warnings for every target of the project.
function(trovik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${TROVIK_WERROR}>:-Werror>)
endfunction()
