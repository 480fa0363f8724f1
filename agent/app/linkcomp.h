// The agent's components bound together at start-up: every adapter type is
// registered with the agent manager, and the layers of the message path are
// wired through their numbered set-up slots.
#pragma once

// Registers the adapter types of the agent, in a fixed order. Running it
// again changes nothing (every type is known by then).
void LinkAdapters();
// Wires the dispatcher to delivery and delivery back to the dispatcher,
// gives the dispatcher its permission gate and the agent manager its install
// callback.
void LinkLayers();
