# Guaranteed delivery needs the agent kernel.
if(TARGET delivery_bench AND TARGET agent_kernel)
    target_link_libraries(delivery_bench PRIVATE agent_kernel)
endif()
