# Writes the build text header: "# Built <UTC time> with <compiler> for <target> <revision>",
# the revision being the 40-hex commit of the source tree (40 zeros outside git).
execute_process(COMMAND git -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev 0000000000000000000000000000000000000000)
endif()
string(LENGTH "${rev}" len)
if(NOT len EQUAL 40)
  set(rev 0000000000000000000000000000000000000000)
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "# Built ${now} with ${COMPILER} for ${TARGET} ${rev}")
file(WRITE ${OUT}.tmp "#pragma once\ninline constexpr char kBuildTextValue[] = \"${text}\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
