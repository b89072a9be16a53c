#pragma once
// VANTREL_API marks what the library exports (libvantrel.so, vantrel.dll).
// Everything else is built with hidden visibility. The same mark is used when
// the library is built and when a program includes the installed headers.
//
// Windows: dllexport while the library is built (VANTREL_BUILDING), dllimport
// for a program that links vantrel.dll, nothing for code linked with the
// library's modules themselves (VANTREL_STATIC: tests and benchmarks).
#if defined(_WIN32)
#if defined(VANTREL_BUILDING)
#define VANTREL_API __declspec(dllexport)
#elif defined(VANTREL_STATIC)
#define VANTREL_API
#else
#define VANTREL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define VANTREL_API __attribute__((visibility("default")))
#else
#define VANTREL_API
#endif
