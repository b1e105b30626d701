// Include unit of the module halvorin_core, compiled into its static library.
#include <halvorin_core/halvorin_core.cpp>
