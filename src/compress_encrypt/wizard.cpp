// Placeholder until the wizard is written.
#include "wizard.h"

void run_wizard() {}
