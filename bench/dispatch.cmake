# The dispatcher benchmark needs the agent kernel beside the foundation.
if(TARGET dispatch_bench AND TARGET kernel_services)
    target_link_libraries(dispatch_bench PRIVATE kernel_services)
endif()
