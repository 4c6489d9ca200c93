#pragma once

// Plays one chaos scenario: lays out its files, starts the run under test
// and its rivals together with the helpers the scenario asks for (a FIFO's
// feeder and reader, another program appending or holding the end lock, a
// mover of the list), ends them as it says, and reads what they left.

#include "launcher.h"
#include "scenario.h"
#include "verdict.h"

namespace chaos {

// What the runs of scenario `s` on `target` left, for judge().
Seen run_scenario(const Scenario& s, const testing_support::Target& target);

}  // namespace chaos
