# Checks the dynamic symbol table of the engine library:
#  - every defined symbol is a C export named in the version script's
#    global list (no C++ names, nothing else leaks);
#  - every name in REQUIRED is present;
#  - every function named in INTERNAL (optional) is built into the library:
#    defined in its full symbol table (C++ names, matched demangled up to the
#    argument list) and absent from the dynamic one.
# Usage: cmake -DNM=<nm> -DLIB=<libvliaculon10.so> -DMAP=<vliaculon10.map>
#              -DREQUIRED=<a,b,c> [-DINTERNAL=<d,e>] -P check_exports.cmake
foreach(var NM LIB MAP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not given")
  endif()
endforeach()

file(READ "${MAP}" map_text)
string(REGEX MATCH "global:([^}]*)local:" global_block "${map_text}")
if(NOT global_block)
  message(FATAL_ERROR "check_exports: no global list in ${MAP}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*;" entries "${CMAKE_MATCH_1}")
set(allowed "")
foreach(e ${entries})
  string(REPLACE ";" "" e "${e}")
  list(APPEND allowed "${e}")
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only "${LIB}"
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc ERROR_VARIABLE nm_err)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed: ${nm_err}")
endif()

string(REPLACE "\n" ";" lines "${nm_out}")
set(found "")
set(bad "")
foreach(line ${lines})
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    set(name "${CMAKE_MATCH_1}")
    list(APPEND found "${name}")
    list(FIND allowed "${name}" idx)
    if(idx EQUAL -1 OR name MATCHES "^_Z")
      list(APPEND bad "${name}")
    endif()
  endif()
endforeach()

if(bad)
  message(FATAL_ERROR "check_exports: symbols outside the export list: ${bad}")
endif()
string(REPLACE "," ";" required "${REQUIRED}")
foreach(name ${required})
  list(FIND found "${name}" idx)
  if(idx EQUAL -1)
    message(FATAL_ERROR "check_exports: export ${name} missing")
  endif()
endforeach()

if(DEFINED INTERNAL AND NOT INTERNAL STREQUAL "")
  execute_process(COMMAND "${NM}" -C --defined-only "${LIB}"
    OUTPUT_VARIABLE nm_all RESULT_VARIABLE nm_rc ERROR_VARIABLE nm_err)
  if(NOT nm_rc EQUAL 0)
    message(FATAL_ERROR "check_exports: ${NM} failed on the symbol table: ${nm_err}")
  endif()
  string(REPLACE "," ";" internal "${INTERNAL}")
  foreach(name ${internal})
    list(FIND found "${name}" idx)
    if(NOT idx EQUAL -1)
      message(FATAL_ERROR "check_exports: internal ${name} is exported")
    endif()
    if(NOT nm_all MATCHES "[0-9a-fA-F]+ [A-Za-z] ${name}\\(")
      message(FATAL_ERROR "check_exports: internal ${name} not built into the library")
    endif()
  endforeach()
endif()

list(LENGTH found n)
message(STATUS "check_exports: ${n} exports, all in the list")
