#pragma once

// Draws the chaos run's scenarios with RapidCheck, so that a failing one
// shrinks to its plainest form and a seed draws the same ones again.

#include <rapidcheck.h>

#include "scenario.h"

namespace chaos {

// The scenarios a build can meet: `native`, or the Windows build under Wine,
// which supports fewer files, signals and faults.
rc::Gen<Scenario> scenarios(bool native);

}  // namespace chaos
