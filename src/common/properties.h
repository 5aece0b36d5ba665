// Access to the platform's property service, shared by benchcore and recordkeepd.
#pragma once

#include <stddef.h>

inline constexpr size_t kPropNameMax = 32;   // name of at most 31 characters, and the NUL
inline constexpr size_t kPropValueMax = 92;  // value of at most 91 characters, and the NUL

// Asks the property service to set name to value. Returns 0 once the service has taken the
// request, -1 with errno otherwise (EINVAL for a name or value that does not fit). Nothing of
// the caller changes on failure; the platform acts on the request in its own time.
int property_set(const char* name, const char* value);

// Copies the current value, NUL-terminated, into value and returns its length. A property that
// is not set reads as the empty text (0). -1 when the value could not be read; value is then
// the empty text too.
int property_get(const char* name, char value[kPropValueMax]);
