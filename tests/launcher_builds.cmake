# Launcher builds with test constants: the test CA, the test release keys and a loopback feed.
# Each is a real "Quellmoor" executable in its own folder, run by the tests as a user would.
set(QLM_TEST_PKI ${CMAKE_BINARY_DIR}/test-pki)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-test-pki.sh ${QLM_TEST_PKI}
  RESULT_VARIABLE _pki_rc)
if(NOT _pki_rc EQUAL 0)
  message(FATAL_ERROR "could not make the test PKI in ${QLM_TEST_PKI}")
endif()
set(QLM_TEST_FEED_PORT 18443 CACHE STRING "loopback port of the end-to-end feed")
set(QLM_TEST_FEED_URL "https://127.0.0.1:${QLM_TEST_FEED_PORT}")
set(QLM_TEST_KEYS "${QLM_TEST_PKI}/key1.pub;${QLM_TEST_PKI}/key2.pub")

# The launcher that the end-to-end tests run (0.1.0), and a newer one for the self-update.
# Both have the stop points of zo_launcher/stop_point.h; the release build never has them.
qlm_add_launcher(Quellmoor_e2e ${CMAKE_BINARY_DIR}/e2e/v1
  VERSION 0.1.0 FEED "${QLM_TEST_FEED_URL}" KEYS "${QLM_TEST_KEYS}" CA "${QLM_TEST_PKI}/test-ca.pem" TEST_SEAMS)
qlm_add_launcher(Quellmoor_e2e_v2 ${CMAKE_BINARY_DIR}/e2e/v2
  VERSION 0.2.0 FEED "${QLM_TEST_FEED_URL}" KEYS "${QLM_TEST_KEYS}" CA "${QLM_TEST_PKI}/test-ca.pem" TEST_SEAMS)
# One good key and one file that is not a key.
file(WRITE ${QLM_TEST_PKI}/not-a-key.pub "untrusted comment: not a key\nnot base64 at all\n")
qlm_add_launcher(Quellmoor_onekey ${CMAKE_BINARY_DIR}/e2e/onekey
  VERSION 0.1.0 FEED "https://127.0.0.1:8443" KEYS "${QLM_TEST_PKI}/key1.pub;${QLM_TEST_PKI}/not-a-key.pub"
  CA "${QLM_TEST_PKI}/test-ca.pem")

target_compile_definitions(qlm_test_support PUBLIC
  QLM_TEST_PKI="${QLM_TEST_PKI}" QLM_TEST_FEED_PORT=${QLM_TEST_FEED_PORT})
foreach(t Quellmoor Quellmoor_e2e Quellmoor_e2e_v2 Quellmoor_onekey)
  foreach(test IN LISTS QLM_TESTS)
    get_filename_component(name ${test} NAME_WE)
    add_dependencies(${name} ${t})
  endforeach()
endforeach()
