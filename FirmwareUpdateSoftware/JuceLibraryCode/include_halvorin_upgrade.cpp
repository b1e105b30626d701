// Include unit of the module halvorin_upgrade, compiled into its static library.
#include <halvorin_upgrade/halvorin_upgrade.cpp>
