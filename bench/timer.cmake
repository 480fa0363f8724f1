# The timer benchmark needs the agent kernel, and libevent for its peer
# (left out when libevent is not found).
if(TARGET timer_bench AND TARGET agent_kernel)
    target_link_libraries(timer_bench PRIVATE agent_kernel)
    qor_bench_optional_peer(timer_bench libevent_core QOR_BENCH_LIBEVENT)
endif()
