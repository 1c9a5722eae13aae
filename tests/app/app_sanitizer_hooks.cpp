// Leaks that belong to system libraries, not to Quillo: fontconfig and D-Bus keep caches until the
// process ends. LeakSanitizer reads this list when the test binary exits.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
