# The boot tests run the boot dialogues against the simulated phone.
torv_add_test_dir(boot torv_sim)
