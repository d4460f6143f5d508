# The service link's tests run the queries against the simulated phone too.
torv_add_test_dir(service torv_sim)
