// Linked into sanitizer builds of the GTK programs only. LeakSanitizer reads this at exit:
// the font configuration, desktop-bus and GLib libraries that GTK loads keep caches until the
// process ends, as the window does, and those are not leaks of the launcher.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n";
}
