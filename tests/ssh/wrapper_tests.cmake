# ---- The ssh-wrapper mode, as its shims start it ------------------------------------------------
# Golden argv tables over a recording fake of ssh, scp, sftp and rsync: no sshd needed.
add_executable(tavlin_recording_fake ${CMAKE_CURRENT_LIST_DIR}/wrapper/recording_fake.cpp)
target_compile_options(tavlin_recording_fake PRIVATE -Wall -Wextra -Wpedantic)

add_test(NAME ssh_wrapper_mode
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/wrapper/wrapper_mode_test.py
    $<TARGET_FILE:tavlin-vault> $<TARGET_FILE:tavlin_recording_fake>)
set_tests_properties(ssh_wrapper_mode PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
