# Writes the build text header: "# Built <UTC time> with <compiler> for <target> <revision>",
# the revision being the 40-hex commit of the source tree (40 zeros outside git).
# Runs at every build and rewrites the header only when the revision, the compiler or the
# target changed, so that an unchanged tree rebuilds nothing; the time is then the time of
# the first build of that revision.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev 0000000000000000000000000000000000000000)
endif()
string(LENGTH "${rev}" len)
if(NOT len EQUAL 40)
  set(rev 0000000000000000000000000000000000000000)
endif()
set(tail "with ${COMPILER} for ${TARGET} ${rev}")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  string(FIND "${old}" " ${tail}\";" at)
  if(NOT at EQUAL -1)
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT}.tmp
     "#pragma once\ninline constexpr char kBuildTextValue[] = \"# Built ${now} ${tail}\";\n")
file(RENAME ${OUT}.tmp ${OUT})
