// The agent program (agent/app/agent.h).
#include "agent/app/agent.h"

int main(int argc, char** argv) {
    return qor::RunAgent(argc, argv);
}
