# The main-loop benchmark needs the agent program's units, and ZeroMQ for its
# peer (left out when libzmq is not found).
if(TARGET agentloop_bench AND TARGET agent_app)
    target_link_libraries(agentloop_bench PRIVATE agent_app)
    qor_bench_optional_peer(agentloop_bench libzmq QOR_BENCH_ZMQ)
endif()
