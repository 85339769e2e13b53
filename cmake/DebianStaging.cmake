# Run by cpack once the install rules have filled the staging folder and before the package is built:
# adds the copyright file and the changelog that Debian's policy asks for in /usr/share/doc/<package>,
# drops from the programs the sections that only name the compiler (as Debian's own builds do), and
# compresses the manual pages the way the policy wants them (gzip -9n, no name or time stamp, so
# the same pages give the same bytes).

set(staging "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${staging}/share/doc/${CPACK_DEBIAN_PACKAGE_NAME}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(MAKE_DIRECTORY "${doc}")
# file(COPY), unlike file(INSTALL), does not put DESTDIR in front of the staging folder.
file(COPY "${CPACK_TROVIK_COPYRIGHT}" DESTINATION "${doc}" FILE_PERMISSIONS ${readable})
execute_process(COMMAND gzip -9n -c "${CPACK_TROVIK_CHANGELOG}" OUTPUT_FILE "${doc}/changelog.gz"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip could not compress ${CPACK_TROVIK_CHANGELOG}")
endif()
file(CHMOD "${doc}/changelog.gz" PERMISSIONS ${readable})

file(GLOB programs LIST_DIRECTORIES false "${staging}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TROVIK_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip could not handle ${program}")
  endif()
endforeach()

file(GLOB_RECURSE pages LIST_DIRECTORIES false "${staging}/share/man/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip could not compress ${page}")
    endif()
  endif()
endforeach()
