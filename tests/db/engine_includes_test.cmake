# The include walls of the database layer, each case a small tree of its own held against the check.
# Run as: cmake -DCHECK=<db/engine_includes.cmake> -DWORK=<empty folder> -P this.
cmake_minimum_required(VERSION 3.25)

set(failures 0)
# case NAME FILE INCLUDE [FILE INCLUDE ...] EXPECT: "" passes, else the refusal's line.
function(check_case name expected)
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  set(files ${ARGN})
  list(LENGTH files n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET files ${i} file)
    list(GET files ${j} line)
    file(APPEND ${tree}/${file} "// one line\n${line}\n\nint x;\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n\t]+" " " out "${out}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused a tree that keeps the walls: ${out}")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${name}: let through what it must refuse (${expected})")
  else()
    string(FIND "${out}" "${expected}" at)
    if(at LESS 0)
      message(SEND_ERROR "${name}: refused, but without \"${expected}\": ${out}")
    endif()
  endif()
endfunction()

check_case(walls_kept ""
  db/drivers.cpp "#include \"db/postgres/postgres.h\""
  db/drivers.cpp "#include \"db/sqlcipher/sqlcipher.h\""
  db/sqlcipher/connection.cpp "#include <sqlite3.h>"
  db/sqlcipher/connection.cpp "#include \"db/engine.h\""
  db/sqlcipher/connection.cpp "#include \"db/sqlcipher/connection.h\""
  db/postgres/connection.cpp "#include <libpq-fe.h>"
  db/postgres/connection.cpp "#include \"db/database_over.h\""
  db/record_set.cpp "#include \"db/engine.h\""
  run/pass.cpp "#include \"db/database.h\""
  app/window.cpp "#include \"db/backup.h\"")
check_case(file_engine_sees_server_header
  "db/sqlcipher/keyed_rows.cpp includes db/postgres/connection.h: the file engine sees the core and itself"
  db/sqlcipher/keyed_rows.cpp "#include \"db/postgres/connection.h\"")
check_case(server_engine_sees_file_library
  "db/postgres/keyed_rows.cpp includes sqlite3.h: the server engine sees the core and itself"
  db/postgres/keyed_rows.cpp "#include <sqlite3.h>")
check_case(file_engine_sees_server_library
  "db/sqlcipher/vfs.h includes libpq-fe.h"
  db/sqlcipher/vfs.h "#  include   <libpq-fe.h>")
check_case(core_names_an_engine
  "db/value.cpp includes db/sqlcipher/sqlcipher.h: the layer's core names no engine"
  db/value.cpp "#include \"db/sqlcipher/sqlcipher.h\"")
check_case(core_sees_a_client_library
  "db/query.h includes sqlcipher/sqlite3.h: the layer's core names no engine"
  db/query.h "#include <sqlcipher/sqlite3.h>")
check_case(run_reaches_the_interface
  "run/pass.cpp includes db/engine.h: nothing above the layer names an engine or its interface"
  run/pass.cpp "#include \"db/engine.h\"")
check_case(app_reaches_an_engine
  "app/window.h includes db/postgres/service_file.h: nothing above the layer"
  app/window.h "#include \"db/postgres/service_file.h\"")
