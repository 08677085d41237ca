// A replacement module library: its load sets a variable the test reads,
// its install answers "changed".
#include <cstdlib>

extern "C" {
__attribute__((visibility("default"))) void velso_module_load() { setenv("VELSO_TEST_ADDON_LOADED", "1", 1); }
__attribute__((visibility("default"))) int velso_op_install() { return 1; }
}
