// Includes a POSIX-built header (CPython, GoogleTest) from Winelib code.
// winegcc defines the Windows platform macros, which would send those headers
// down their Windows branches; they are hidden for the include and restored.
// Usage: #define VEXOR_GUARDED_INCLUDE <header> then include this file.
#pragma push_macro("_WIN32")
#pragma push_macro("WIN32")
#pragma push_macro("__WIN32__")
#pragma push_macro("__WIN32")
#pragma push_macro("__WINNT")
#pragma push_macro("__WINNT__")
#undef _WIN32
#undef WIN32
#undef __WIN32__
#undef __WIN32
#undef __WINNT
#undef __WINNT__
#include VEXOR_GUARDED_INCLUDE
#pragma pop_macro("_WIN32")
#pragma pop_macro("WIN32")
#pragma pop_macro("__WIN32__")
#pragma pop_macro("__WIN32")
#pragma pop_macro("__WINNT")
#pragma pop_macro("__WINNT__")
#undef VEXOR_GUARDED_INCLUDE
