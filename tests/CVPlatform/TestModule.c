/* A small shared object that the module tests load. */
__attribute__((visibility("default"))) int CVTestModuleAnswer(void) { return 42; }

__attribute__((visibility("default"))) const char* CVTestModuleName(void) { return "cvtestmodule"; }
