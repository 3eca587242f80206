#pragma once
// Byte, text and process helpers shared by the subsystems.
#include <cstdint>

#include "CVPlatform/WinTypes.h"

// Reverses length bytes in place (cards and key files are big-endian, CryptoAPI blobs little-endian);
// a length below 2 leaves the buffer as it is. Returns the buffer.
uint8_t* ReverseBytes(uint8_t* pbBuffer, uint32_t dwLength);

// target[i] = source[length - 1 - i]; the buffers must not overlap. Returns the target.
uint8_t* ReverseCopy(const uint8_t* pbSource, uint32_t dwLength, uint8_t* pbTarget);

// The folder of a module's file with its trailing separator, in a buffer of MAX_PATH characters.
char* GetModuleDir(HMODULE hModule, char* szOut);

// Hex text to bytes, two characters to a byte, an odd last character alone; out holds
// (strlen(hex) + 1) / 2 bytes. An empty text leaves out unchanged. Returns out.
uint8_t* HexToBytes(const char* szHex, uint8_t* pbOut);

// Two upper-case hex digits per byte and a terminating zero; out holds 2 * length + 1 characters.
char* BytesToHex(const uint8_t* pbBytes, uint32_t dwLength, char* szOut);

// 1 when a running process's executable file has this name (compared without regard to case).
BOOL IsProcessRunning(const char* szExecutableName);

// 1 when the 32-bit program folder "Program Files (x86)" of the system drive exists.
BOOL IsWow64ProgramFiles();

// Sets the thread's user-interface language from the system's default language: Chinese (PRC, 2052)
// and Chinese (Taiwan, 1028) stay, any other becomes English (United States, 1033).
DWORD SetThreadUILanguageBySystem();

// The container name "\\@<slot>\<name>" in a buffer of CV_SLOT_CONTAINER_NAME_SIZE bytes (cut to
// fit); returns what the bounded formatter returns.
constexpr size_t CV_SLOT_CONTAINER_NAME_SIZE = 114;
int FormatSlotContainerName(char* szOut, int32_t slotNumber, const char* szContainerName);
