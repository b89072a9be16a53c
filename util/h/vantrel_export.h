#pragma once
// VANTREL_API marks what libvantrel.so exports. Everything else is built with
// hidden visibility. The same mark is used when the library is built and when a
// program includes the installed headers.
#if defined(__GNUC__) || defined(__clang__)
#define VANTREL_API __attribute__((visibility("default")))
#else
#define VANTREL_API
#endif
