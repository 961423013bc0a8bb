// Every conversion between MAC bytes and MAC text that the daemon and its companions use.
#pragma once

#include <cstddef>
#include <cstdint>

// Six bytes as "00-1A-2B-3C-4D-5E": upper-case pairs joined by '-' (17 characters + NUL).
void mac_to_dashed_str(const uint8_t mac[6], char out[18]);
// Six bytes as "00:1a:2b:3c:4d:5e", the form the bridge tool prints (17 characters + NUL).
void mac_to_colon_lower(const uint8_t mac[6], char out[18]);
// Six bytes as "001A2B3C4D5E", twelve upper-case digits, a lookup key (12 characters + NUL).
void mac_to_hex12_upper(const uint8_t mac[6], char out[13]);

// Upper-cases the letters a-f in place and leaves every other character, separators included,
// as it is: 0a:1b:2c:3d:4e:5f becomes 0A:1B:2C:3D:4E:5F.
void mac_hex_upper(char *mac);

// Upper-cases hexadecimal letters and turns every other character into '-', in place:
// 0a:1b:2c:3d:4e:5f becomes 0A-1B-2C-3D-4E-5F.
void mac_format(char *mac);

// MAC text to bytes: hexadecimal digits (either case) accumulate into a byte, any other
// character ends the byte, the end of the text ends the last one; at most 6 bytes are stored
// and bytes not given are 0.  '-' and ':' forms give the same bytes.  Returns the number of
// bytes the text gave.
size_t mac_text_to_bytes(const char *text, uint8_t out[6]);
// The same rule as the network service's device status is read: every letter counts, 'a'/'A'
// as 10 onwards, so a stray letter changes the byte instead of ending it.  Bytes not reached
// are left as they were; an empty text stores one 0 byte.
size_t mac_text_to_bytes_alnum(const char *text, uint8_t out[6]);

// The strict form a caller must give: exactly count pairs of hexadecimal digits (either case)
// joined by one separator, ':' or '-', the same throughout ("00:1a:2b" for count 3).  Looks at
// the first 3 * count - 1 characters only.  True with the count bytes in out.
bool mac_pairs_strict(const char *text, size_t count, uint8_t *out);

// Only the hexadecimal digits of src, letters upper-cased, everything else dropped, at most
// max_digits of them; dst holds max_digits + 1 bytes and is always terminated.  Returns the
// number of digits written.
size_t hex_digits_upper(const char *src, char *dst, size_t max_digits);

// The leading hexadecimal digits of text (either case) as a number, up to the first other
// character; a longer run than 16 digits keeps its last 16 (the low 64 bits).  No digits, or a
// null text, read as 0.
uint64_t mac_text_to_number(const char *text);

// The six bytes as one number, the first byte highest (so numbers sort as the bytes do), and
// back.
uint64_t mac_bytes_to_number(const uint8_t mac[6]);
void mac_number_to_bytes(uint64_t number, uint8_t out[6]);
