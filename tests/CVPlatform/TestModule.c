/* A small shared object that the module tests load. */
__attribute__((visibility("default"))) int CVTestModuleAnswer(void) { return 42; }

__attribute__((visibility("default"))) const char* CVTestModuleName(void) { return "cvtestmodule"; }

/* A resource of this module, registered while it is loaded (as a module of the system registers its
   own), declared here in C. */
extern int CVRegisterResource(const void* addressInModule, const char* type, const char* name, const void* data,
                              unsigned size);
extern void CVUnregisterResources(const void* addressInModule);

static const unsigned char kSignature[6] = {'S', 'I', 'G', 'N', 0x00, 0xFF};

__attribute__((constructor)) static void RegisterResources(void) {
  CVRegisterResource(kSignature, (const char*)(unsigned long)10, (const char*)(unsigned long)110, kSignature,
                     sizeof kSignature);
}

__attribute__((destructor)) static void UnregisterResources(void) { CVUnregisterResources(kSignature); }
