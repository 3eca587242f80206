#pragma once
// The names and meanings of the Windows codes the provider answers with, for messages to a person.
#include <string>

#include "CVPlatform/WinTypes.h"

// "0x00000057 ERROR_INVALID_PARAMETER: the parameter is incorrect"; the code alone when unknown.
std::string ErrorText(DWORD dwCode);
