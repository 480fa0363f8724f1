/*
 * Reads both descriptor limits and writes back only a changed soft one: hard limit 200 gives 200,
 * hard limit 4096 gives 1024.
 */
#include "agent/unix/platlimits.h"

void checkLimits() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = qor::kAgentOpenFiles;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
    if (limit.rlim_cur == wanted) return;
    limit.rlim_cur = wanted;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}
