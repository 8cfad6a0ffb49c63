/* The instant image pipeline's C interface: version, status texts and the error record.
 * qx11-orn exports these with C linkage; only its own instant pipeline calls them. */
#ifndef KESTRUM_INSTANT_H
#define KESTRUM_INSTANT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KESTRUM_INSTANT_OK = 0,
  KESTRUM_INSTANT_INVALID_ARGUMENT = 1,
  KESTRUM_INSTANT_IO_ERROR = 2,
  KESTRUM_INSTANT_MALFORMED_PACK = 3,
  KESTRUM_INSTANT_METAL_DEVICE_ERROR = 4,
  KESTRUM_INSTANT_KERNEL_ERROR = 5,
  KESTRUM_INSTANT_MISSING_TENSOR = 6,
  KESTRUM_INSTANT_SHAPE_MISMATCH = 7,
  KESTRUM_INSTANT_INVALID_STATE = 8
};

/* Owned by the caller; message is NUL-terminated, at most 511 characters. */
typedef struct KestrumInstantError {
  int32_t status;
  char message[512];
} KestrumInstantError;

int32_t kestrum_instant_version(void);
const char* kestrum_instant_version_string(void);
const char* kestrum_instant_status_string(int32_t status);
const char* kestrum_instant_error_message(const KestrumInstantError* error);

#ifdef __cplusplus
}
#endif

#endif
