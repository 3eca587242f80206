#pragma once
// The library's certificate view, registered with the platform's certificate store.

// Makes this library's view the one the store calls. Done when the library is loaded and again with
// each dialog object made, so that the view of a library in use is the one registered even after
// another copy was loaded and unloaded.
void RegisterCertificateViewer();
