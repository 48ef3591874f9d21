// The diode is a template, whole in its header; this unit compiles the
// header on its own, so that it includes what it uses.
#include "diodes/many_to_one.h"
