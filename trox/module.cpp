// libtroxTroxJNI.so is linked from the static libraries of its subsystems;
// this file only gives the shared library a translation unit of its own.
extern "C" int trox_module_present() { return 1; }
