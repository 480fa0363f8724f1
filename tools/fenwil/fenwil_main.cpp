/*
 * Runs the tool at the current time, leaving the time zone as set.
 */
#include <cstdio>

#include "foundation/runtime/qorclock.h"
#include "tools/fenwil/fenwillib.h"

int main(int argc, char** argv) {
    const time_t now = static_cast<time_t>(qor::ClockNow().seconds);
    return qor::fenwil::Run(argc, argv, {now, nullptr}, stdout, stderr);
}
