# Guaranteed delivery needs the agent kernel.
if(TARGET delivery_bench AND TARGET kernel_services)
    target_link_libraries(delivery_bench PRIVATE kernel_services)
endif()
