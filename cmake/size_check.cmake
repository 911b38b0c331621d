# cmake -DBINARY=<velmor> -DSTRIP=<strip> -DOUT=<stripped> -DBUDGET=<bytes> -P size_check.cmake
#
# What ships to the router is the stripped binary. Prints its size and its
# `xz -9` size (how firmware images pack it) and fails when the stripped size
# is over BUDGET.
execute_process(COMMAND ${STRIP} -o ${OUT} ${BINARY} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size: cannot strip ${BINARY}")
endif()
file(SIZE ${OUT} stripped)

find_program(XZ xz)
if(XZ)
  execute_process(COMMAND ${XZ} -9 -c ${OUT} OUTPUT_FILE ${OUT}.xz RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    file(SIZE ${OUT}.xz packed)
    set(packed "${packed} bytes")
  else()
    set(packed "(xz failed)")
  endif()
  file(REMOVE ${OUT}.xz)
else()
  set(packed "(no xz)")
endif()

math(EXPR left "${BUDGET} - ${stripped}")
message("size: velmor stripped ${stripped} bytes, xz -9 ${packed}; budget ${BUDGET} bytes, ${left} left")
if(stripped GREATER BUDGET)
  message(FATAL_ERROR
    "size: the stripped velmor is ${stripped} bytes, over its budget of ${BUDGET} bytes "
    "(ORVEX_MIPSEL_SIZE_BUDGET in CMakeLists.txt)")
endif()
