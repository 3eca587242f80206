#pragma once
// Symbols of the platform library are the only ones every module shares; everything else is hidden.
#if defined(CVPLATFORM_BUILD)
#define CVPLATFORM_API __attribute__((visibility("default")))
#else
#define CVPLATFORM_API
#endif
