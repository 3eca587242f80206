#pragma once
// The provider's signature: an opaque 136-byte blob carried as the module's resource RT_RCDATA 110,
// which the registration copies into the provider's "Signature" value.
#include "CVPlatform/WinTypes.h"

constexpr WORD PROVIDER_SIGNATURE_RESOURCE_ID = 110;
constexpr DWORD PROVIDER_SIGNATURE_LEN = 136;

// Registers the resource for the module that holds this code, at the process attach (once; later
// calls do nothing).
void RegisterProviderSignatureResource();
