# The timer benchmark needs the agent kernel, and libevent for its peer
# (left out when libevent is not found).
if(TARGET timer_bench AND TARGET kernel_services)
    target_link_libraries(timer_bench PRIVATE kernel_services)
    qor_bench_optional_peer(timer_bench libevent_core QOR_BENCH_LIBEVENT)
endif()
