// The library asserts nothing at run time in this configuration.
#pragma once
#define assert(x) ((void)0)
