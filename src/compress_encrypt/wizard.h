#pragma once
// The interactive wizard; it keeps its last answers in conf.dat.

void run_wizard();
