// Number-to-text conversion: the shortest decimal text that reads back as the
// same double. Two steps: a digit generator giving the shortest round-trip
// digits with the decimal-point position, and a formatter laying them out
// with sign, decimal point and exponent. Allocation-free; the digits live in
// a caller buffer.
#pragma once

#include <cstdint>

// Size of the text buffer the formatter writes into.
inline constexpr int kNumberTextSize = 256;

// Most digits a double's shortest round-trip form needs.
inline constexpr int kShortestDigitsMax = 17;

// Shortest round-trip digits (mode 0) of significand x 2^binaryExponent, the
// significand given as two 32-bit words, low word first. The value must be a
// finite non-zero double: significand below 2^53, binaryExponent from -1074
// (subnormals) to 971; a significand below 2^52 with a higher exponent is
// normalised first.
//
// Writes d1..dn (1 to 17 digits, neither the first nor the last '0') and a
// zero byte into `digits` (at least kShortestDigitsMax + 1 bytes) and sets
// *decpt so that the value is 0.d1..dn x 10^decpt. The digits are the
// shortest string that reads back as the same double under round-to-nearest;
// among equally short strings the nearest to the exact value, ties to even.
// Returns the end of the digits (the zero byte).
char* Double_ToShortestDigits(int binaryExponent, const uint32_t significand[2], char* digits, int* decpt);

// Lays out the digits [digits, digitsEnd) (at least one) with the point at
// decpt: exponent form ("1.5e-7", "1e+21") when decpt < -5 or
// decpt > n + 20, otherwise plain ("0.0000123", "12.5", "100"). `buf` holds
// kNumberTextSize bytes. Returns the position of the terminating zero, or
// null when the text does not fit (buf is then unusable); a double's digits
// always fit.
char* Double_FormatDigits(char* buf, const char* digits, const char* digitsEnd, int decpt, bool negative);

// Text of a number as the script-level string conversion gives it: "NaN",
// "Infinity", "-Infinity", "0" for either zero, otherwise the shortest
// round-trip digits laid out by Double_FormatDigits. Writes into `buf`
// (kNumberTextSize bytes) and returns it.
const char* Double_ToText(double value, char* buf);
