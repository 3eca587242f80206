#pragma once
// Text fields of shared memory: any process may write them, so a field is read only up to its
// size, whether or not it holds a terminator.
#include <cstddef>
#include <string>

// The text of a field of cbField bytes: up to its first NUL, at most cbField - 1 characters.
std::string CVBoundedText(const char* pField, size_t cbField);

// Copies at most cbField - 1 characters of szText into the field and zero-fills the rest.
void CVCopyBoundedText(char* pField, size_t cbField, const char* szText);
