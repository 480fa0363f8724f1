# The dispatcher benchmark needs the agent kernel beside the foundation.
if(TARGET dispatch_bench AND TARGET agent_kernel)
    target_link_libraries(dispatch_bench PRIVATE agent_kernel)
endif()
