/*
 * Translates an errno value through one stateless switch, so callers must pass errno before
 * another call overwrites it; ENOMEM becomes ERROR_NOT_ENOUGH_MEMORY, and a value without its own
 * case, such as EPIPE, becomes ERROR_GEN_FAILURE.
 */
#include "CVPlatform/DeviceErrors.h"

#include <cerrno>

DWORD CVErrnoToSystemError(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENODEV:
    case ENXIO:
      return ERROR_DEVICE_NOT_CONNECTED;
    case ETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}
