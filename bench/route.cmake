# The network benchmark needs the agent kernel beside the foundation.
if(TARGET route_bench AND TARGET agent_kernel)
    target_link_libraries(route_bench PRIVATE agent_kernel)
endif()
