# Compares the dynamic symbols a shared library defines with the names its
# public headers mark VYN_EXPORT. Run as:
#   cmake -DNM=nm -DLIBRARY=libvynhelper.so -DHEADERS=a.h:b.h -P check_symbols.cmake
set(expected "")
string(REPLACE ":" ";" header_list "${HEADERS}")
foreach(header ${header_list})
  file(READ ${header} text)
  # Declarations look like "VYN_EXPORT <type> [*]name(" or "VYN_EXPORT extern <type> name;"
  # (the ";" ends a list element, so a variable's match arrives without it).
  string(REGEX MATCHALL "VYN_EXPORT[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t]*[(;]" decls "${text}")
  foreach(decl ${decls})
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t]*[(]?$" "\\1" name "${decl}")
    list(APPEND expected ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES expected)
list(SORT expected)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    set(sym ${CMAKE_MATCH_1})
    string(REGEX REPLACE "@.*" "" sym "${sym}")
    # Symbols the linker itself defines in every shared object, and in a
    # sanitizer build the type descriptors of -fsanitize=function and the
    # coverage sections' bounds.
    if(sym MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    elseif(SANITIZED AND sym MATCHES "^(_ZTI[FP]|_ZTS[FP]|__start___sancov|__stop___sancov)")
    else()
      list(APPEND actual ${sym})
    endif()
  endif()
endforeach()
list(SORT actual)

if(NOT actual STREQUAL expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(actual)
    list(REMOVE_ITEM missing ${actual})
  endif()
  message(FATAL_ERROR "exported symbols differ from the headers\n  not declared: ${extra}\n  not exported: ${missing}")
endif()
list(LENGTH actual n)
message(STATUS "${n} exported symbols match the headers")
