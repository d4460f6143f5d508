# The update steps run against the simulated phone.
torv_add_test_dir(update torv_sim)
