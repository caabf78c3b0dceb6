# Runs the speed table over the fixture results and compares its output with
# the table worked out by hand (testdata/expected.txt).
execute_process(COMMAND ${TABLE} ${DATA}/results.json ${DATA}/bus.json
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
file(READ ${DATA}/expected.txt expected)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "speed_table exited with ${rc}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "speed_table printed:\n${out}\nexpected:\n${expected}")
endif()
