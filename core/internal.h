// Shared utilities: time values, hexadecimal text, EUIs, byte order, text and random numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Time values (seconds, nanoseconds) as in struct timespec; arguments must not be null.
bool quenwickIsTimeBefore(const struct timespec *time1, const struct timespec *time2);
bool quenwickIsTimeAfter(const struct timespec *time1, const struct timespec *time2);
// result = time1 - time2; time1 must not be earlier than time2.
void quenwickTimeDiff(const struct timespec *time1, const struct timespec *time2,
                      struct timespec *result);
// sum += addend.
void quenwickTimeAdd(const struct timespec *addend, struct timespec *sum);

// Hexadecimal text to bytes. Pairs are read one at a time (either letter case); after each
// pair, separators that are not hex digits (":" "-" " ") are skipped. Return bytes stored.
int hexStrToBytes(uint8_t *out, const char *text, int maxCount);
// The first pair goes to out[n-1], the next to out[n-2]...; bytes not supplied keep their value.
int hexStrToBytesReversed(uint8_t *out, int n, const char *text);
// Device address text (8 digits, most significant first) into a 4-byte little-endian value.
// Stores zeros for the pairs the text does not supply; returns the pairs read.
int hexStrToDevAddr(uint8_t *out, const char *text);
// Like hexStrToBytes, bounded by the text length too.
int hexStrUpperToBytes(const char *text, size_t textLen, uint8_t *out, int maxCount);

// Bytes to text: as many whole "%02X" pairs as fit with the NUL; returns characters written.
int bytesToHexStrUpper(const uint8_t *bytes, size_t count, char *out, size_t outSize);
// "%02x" pairs; returns the characters actually stored (never more than outSize - 1).
int bytesToHexStr(char *out, size_t outSize, const uint8_t *bytes, size_t count);
// 8-byte little-endian EUI to 16 lower-case digits, most significant first; out >= 17 bytes.
void euiToHexStr(const uint8_t *eui, char *out);
// Convenience on the integer form of an EUI; out >= 17 bytes.
void eui64ToHexStr(uint64_t eui, char *out);
// 16 hex digits (separators allowed) to an EUI value; 0 and false when fewer than 8 bytes read.
bool hexStrToEui64(const char *text, uint64_t *eui);

void u64ToBytesBE(uint64_t value, uint8_t *out);
uint64_t bytesBEToU64(const uint8_t *bytes);

// Formats like vsnprintf; returns the characters actually stored (<= size - 1, 0 on error).
int snprintfLen(char *out, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies src into out with every occurrence of pattern replaced. The output is cut (and stays
// NUL-terminated) at outSize; it stays empty when an input is missing or the pattern is empty.
// Returns the length of the result, or -1 when it had to be cut.
int strReplaceAll(const char *src, const char *pattern, const char *replacement, char *out,
                  size_t outSize);

// min + random() % (max - min + 1).
long randomRange(long min, long max);
