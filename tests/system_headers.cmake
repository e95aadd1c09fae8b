cmake_minimum_required(VERSION 3.25)
# Fails when a source or header of a layer above platform/ includes a system header: every system
# call goes through platform/. Run by ctest: cmake -DLAYER=<folder> -DDIR=<path of the folder> -P system_headers.cmake
file(GLOB_RECURSE files "${DIR}/*.cpp" "${DIR}/*.h")
set(faults "")
foreach(f ${files})
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${lines})
    if(line MATCHES "<(unistd|fcntl|termios|poll|signal|dirent|netdb|ifaddrs|pty|csignal)(\\.h)?>"
       OR line MATCHES "<(sys|arpa|netinet|linux)/")
      string(APPEND faults "${f}: ${line} (system headers belong in platform/)\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
