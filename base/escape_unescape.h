// Decoder of JSON string escapes, used by the JSON field readers. Stateless;
// any thread.
#pragma once

#include <cstddef>

// Decodes the JSON escapes of the terminated text src into dst (size bytes):
// \" \\ \/ \b \f \n \r \t, and \uXXXX (with surrogate pairs) written as
// UTF-8. A backslash at the very end of src is dropped; \u0000 writes a zero
// byte. Returns dst, terminated, on success; null when src or dst is null,
// an escape is not decodable, or the result with its terminator does not fit
// (the bytes written so far then stay in dst, without a terminator).
char *unescape(const char *src, char *dst, size_t size);
