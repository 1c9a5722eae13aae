#pragma once
// Text forms of floating-point numbers, as the system prints them everywhere (descriptions,
// JSON writers, templates): the shortest text that reads back to the same value, always with
// a fraction or exponent so a float never looks like an integer.
//
//   formatDouble(2.0)   == "2.0"      formatDouble(1e-05) == "1e-05"
//   formatDouble(0.1)   == "0.1"      formatDouble(-0.0)  == "-0.0"
//   formatDouble(NAN)   == "nan"      formatDouble(-INFINITY) == "-inf"
//   formatDouble(9007199254740992.0) == "9007199254740992.0"
//   formatDouble(1e16)  == "1e+16"    formatFloat(0.1f) == "0.1"
//
// Digits are the shortest that read back to the same value (the nearest one on a tie). The
// exponent form ("d.ddde+XX", at least two exponent digits) is used for magnitudes below
// 0.0001 and above 2^53 for double (2^24 for float), where plain notation would show digits
// the type cannot hold; 2^53 itself still prints "9007199254740992.0".

#include <string>

namespace base {

std::string formatDouble(double value);
std::string formatFloat(float value);

// The double that `value`'s shortest text reads as: what a JSON writer (which prints doubles)
// must hold so a float comes out as its own short text, 0.1 rather than 0.10000000149011612.
// Non-finite values are returned unchanged; JSON writers refuse them before calling this.
double doubleForFloatText(float value);

// printf's "%*.*f" and "%.*g" as the "C" locale writes them, whatever the process locale:
//   formatFixed(2.5, 2) == "2.50"   formatFixed(2.5, 2, 7) == "   2.50"   formatGeneral(0.0123, 3)
//   == "0.0123"
// NaN and infinities print as printf does ("nan", "-inf").
std::string formatFixed(double value, int precision, int width = 0);

// A count of seconds in messages: whole values without a fraction ("30", "14400"), others in
// their shortest form ("0.5").
std::string formatSeconds(double seconds);
std::string formatGeneral(double value, int precision);

}  // namespace base
