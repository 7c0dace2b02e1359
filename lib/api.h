// TTHKIT_API marks what the library exports. A static build needs nothing; a
// shared one is built with hidden visibility (TTHKIT_BUILDING_SHARED), so
// only the marked declarations leave it, and its users see TTHKIT_SHARED.
#pragma once

#if defined(TTHKIT_BUILDING_SHARED)
#if defined(_WIN32)
#define TTHKIT_API __declspec(dllexport)
#else
#define TTHKIT_API __attribute__((visibility("default")))
#endif
#elif defined(TTHKIT_SHARED) && defined(_WIN32)
#define TTHKIT_API __declspec(dllimport)
#else
#define TTHKIT_API
#endif
