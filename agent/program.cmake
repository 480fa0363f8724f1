# The agent program. Its units but main form a library, so that their tests
# link them; main is agent_main.cpp.
qor_layer(agent_app agent agent_kernel agent_unix)
qor_program(agent agent_main.cpp)
target_link_libraries(agent PRIVATE agent_app)
qor_unit_tests(agent_app agent)
