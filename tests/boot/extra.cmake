# The boot tests run the boot dialogues against the simulated phone, and over a pty against
# phonesim's pty port when the tools are built.
torv_add_test_dir(boot)
if(TARGET phonesim_pty)
    target_link_libraries(boot_tests PRIVATE phonesim_pty)
    target_compile_definitions(boot_tests PRIVATE TORV_HAVE_PHONESIM=1)
endif()
