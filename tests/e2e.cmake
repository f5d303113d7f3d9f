# End-to-end tests: the built launcher (build/e2e/v1/Quellmoor, and v2 for the self-update) run as
# a user would against a real HTTPS feed on the fixed port 18443 that those builds have built in.
# Only one such feed can run at a time, so every test here holds one resource lock and CTest runs
# them one after another (beside everything else).
file(GLOB QLM_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.cc)
add_executable(e2e_test ${QLM_E2E_SOURCES})
target_compile_options(e2e_test PRIVATE ${QLM_WARNINGS})
target_link_libraries(e2e_test PRIVATE qlm_test_support GTest::gtest_main)
add_dependencies(e2e_test Quellmoor_e2e Quellmoor_e2e_v2 zo_client)
gtest_discover_tests(e2e_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 RESOURCE_LOCK qlm_e2e_feed_port)
