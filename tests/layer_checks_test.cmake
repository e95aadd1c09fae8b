cmake_minimum_required(VERSION 3.25)
# The layer checks against folder trees planted under WORK: each check passes a clean tree and
# fails a planted violation, naming the file at fault. Run by ctest:
#   cmake -DSOURCE=<tests folder> -DWORK=<scratch folder> -P layer_checks_test.cmake
file(REMOVE_RECURSE "${WORK}")
set(failures "")

# Writes the lines to WORK/<tree>/<path>.
function(plant tree path)
  list(JOIN ARGN "\n" text)
  file(WRITE "${WORK}/${tree}/${path}" "${text}\n")
endfunction()

# Runs script with the -D arguments after it; outcome "pass", or the text the failure must show.
function(expect case outcome script)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${SOURCE}/${script}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(outcome STREQUAL "pass")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${case}: a clean tree failed:\n${out}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${case}: the planted violation passed\n")
  else()
    string(FIND "${out}" "${outcome}" at)
    if(at EQUAL -1)
      string(APPEND failures "${case}: failed without naming ${outcome}:\n${out}\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# ---- include direction (layers.cmake) ----
set(W ${WORK}/direction)
plant(direction windows/list_rules.cpp "#include \"windows/list_rules.h\"" "#include \"app/stores.h\"")
plant(direction windows/list_rules.h "#include \"platform/sync.h\"")
plant(direction windows/main_frame.cpp "#include \"receiver/receiver_port.h\"")
# The header beside a Qt source belongs to the Qt part as well.
plant(direction windows/main_frame.h "  #include \"automation/output_port.h\"")
set(core -DLAYER=windows "-DUSES=windows|app|platform")
set(qt "-DQT_USES=windows|app|platform|receiver|automation" -DQT_FILES=main_frame.cpp)
expect(direction_clean pass layers.cmake -DDIR=${W}/windows ${core} ${qt})

plant(upward app/stores.cpp "#include \"app/stores.h\"")
plant(upward app/stores.h "#include \"windows/forms.h\"")
expect(direction_upward "app/stores.h" layers.cmake -DLAYER=app -DDIR=${WORK}/upward/app "-DUSES=app|platform")

# A header no target names, in a subfolder, is read as well.
file(COPY ${W}/windows DESTINATION ${WORK}/unnamed)
plant(unnamed windows/deep/helper.h "#include \"program/program.h\"")
expect(direction_unnamed_header "deep/helper.h" layers.cmake -DLAYER=windows -DDIR=${WORK}/unnamed/windows
  "-DUSES=windows|app|platform" ${qt})

# The Qt-free part may not use what the Qt part may.
file(COPY ${W}/windows DESTINATION ${WORK}/qt_only)
plant(qt_only windows/list_rules.h "#include \"receiver/receiver_port.h\"")
expect(direction_qt_only "windows/list_rules.h" layers.cmake -DLAYER=windows -DDIR=${WORK}/qt_only/windows ${core} ${qt})

# A subfolder named with "/" is the Qt part: only its files may use more.
plant(subfolder tests/integration/a_test.cpp "#include \"program/program.h\"")
plant(subfolder tests/unit/b_test.cpp "#include \"common/temp_dir.h\"")
set(tests -DLAYER=tests -DDIR=${WORK}/subfolder/tests "-DUSES=app|common" "-DQT_USES=app|common|program" -DQT_FILES=integration/)
expect(direction_subfolder_clean pass layers.cmake ${tests})
plant(subfolder tests/unit/b_test.cpp "#include \"program/program.h\"")
expect(direction_subfolder "unit/b_test.cpp" layers.cmake ${tests})

# ---- system headers (system_headers.cmake) ----
plant(system platform/sys.h "#include <cstdint>" "#include \"platform/result.h\"")
plant(system platform/result.h "#include <string>")
plant(system windows/log.cpp "#include <vector>" "#include \"platform/sys.h\"" "#include \"app/stores.h\"")
set(system -DLAYER=windows -DDIR=${WORK}/system/windows -DPLATFORM=${WORK}/system/platform)
expect(system_clean pass system_headers.cmake ${system})

file(COPY ${WORK}/system/ DESTINATION ${WORK}/direct)
plant(direct windows/log.h "#include <sys/socket.h>")
expect(system_direct "<sys/socket.h>" system_headers.cmake -DLAYER=windows -DDIR=${WORK}/direct/windows
  -DPLATFORM=${WORK}/direct/platform)

# Handed on by the platform/ header the file includes, and by one that header includes.
foreach(depth 1 2)
  file(COPY ${WORK}/system/ DESTINATION ${WORK}/handed_on_${depth})
  if(depth EQUAL 1)
    plant(handed_on_${depth} platform/sys.h "#include <poll.h>" "#include \"platform/result.h\"")
  else()
    plant(handed_on_${depth} platform/result.h "#include <string>" "#include <fcntl.h>")
  endif()
  set(seen_as "<poll.h> via platform/sys.h")
  if(depth EQUAL 2)
    set(seen_as "<fcntl.h>") # reached only through platform/result.h
  endif()
  expect(system_handed_on_${depth} "${seen_as}" system_headers.cmake -DLAYER=windows
    -DDIR=${WORK}/handed_on_${depth}/windows -DPLATFORM=${WORK}/handed_on_${depth}/platform)
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
