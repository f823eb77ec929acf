#pragma once
// The interactive wizard; it keeps its last answers in conf.dat.

// False when the operation it ran failed (it printed "[FAIL]") or when it
// refused to replace a file on answers nobody gave; a dialogue that stopped
// for a missing answer, and every comparison, count as done.
bool run_wizard();
