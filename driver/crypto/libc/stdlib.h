// Nothing of it is used: the crypto library allocates through its platform
// hooks, which the driver points at its arena.
#pragma once
#include <stddef.h>
