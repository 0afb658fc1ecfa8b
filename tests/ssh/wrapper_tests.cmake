# ---- The ssh-wrapper mode, as its shims start it ------------------------------------------------
# Golden argv tables over a recording fake of ssh, scp, sftp and rsync: no sshd needed.
add_executable(tavlin_recording_fake ${CMAKE_CURRENT_LIST_DIR}/wrapper/recording_fake.cpp)
target_compile_options(tavlin_recording_fake PRIVATE -Wall -Wextra -Wpedantic)

add_test(NAME ssh_wrapper_mode
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/wrapper/wrapper_mode_test.py
    $<TARGET_FILE:tavlin-vault> $<TARGET_FILE:tavlin_recording_fake>)
set_tests_properties(ssh_wrapper_mode PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# A run's wrapper directory on a temporary folder mounted noexec: in a mount namespace of its own
# (root, as CI runs), the folder the tests take as TMPDIR and then /tmp too become noexec tmpfs
# mounts (the test guard gives each test binary a TMPDIR of its own, so the tests set TMPDIR). The
# build folder may itself lie under /tmp, so the test program's folder is bound to /mnt first and
# started from there, and the second TMPDIR is a folder on the noexec /tmp.
set(TAVLIN_NOEXEC_TMP ${CMAKE_BINARY_DIR}/noexec-tmp)
add_test(NAME ssh_wrapper_noexec
  COMMAND unshare --mount --fork /bin/sh -ec "
    mount --make-rprivate /
    mkdir -p ${TAVLIN_NOEXEC_TMP}
    mount -t tmpfs -o noexec tmpfs ${TAVLIN_NOEXEC_TMP}
    TAVLIN_TEST_NOEXEC_TMP=${TAVLIN_NOEXEC_TMP} $<TARGET_FILE:tavlin_tests> --gtest_filter=WrapperNoexec.TmpdirFallsBackToTmp
    mount --bind $<TARGET_FILE_DIR:tavlin_tests> /mnt
    mount -t tmpfs -o noexec tmpfs /tmp
    mkdir /tmp/noexec-tmpdir
    TAVLIN_TEST_BOTH_NOEXEC=/tmp/noexec-tmpdir /mnt/$<TARGET_FILE_NAME:tavlin_tests> --gtest_filter=WrapperNoexec.BothNoexecNamesTheLastBase")
tavlin_wrapped_tests(WrapperNoexec.*)
set_tests_properties(ssh_wrapper_noexec PROPERTIES TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
