// Leaks LeakSanitizer reports at exit inside system libraries some tests load (their internal
// caches live for the whole process). Only libraries are listed here, never our own code.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\n";
}
