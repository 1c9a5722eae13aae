#pragma once
// Text forms of floating-point numbers, as the system prints them everywhere (descriptions,
// JSON writers, templates): the shortest text that reads back to the same value, always with
// a fraction or exponent so a float never looks like an integer.
//
//   formatDouble(2.0)   == "2.0"      formatDouble(1e-05) == "1e-05"
//   formatDouble(0.1)   == "0.1"      formatDouble(-0.0)  == "-0.0"
//   formatDouble(NAN)   == "nan"      formatDouble(INFINITY) == "inf"
//   formatDouble(9007199254740992.0) == "9007199254740992.0"
//   formatDouble(1e16)  == "1e+16"    formatFloat(0.1f) == "0.1"
//
// Exponent form is used when the exponent is < -4 or >= 17 (16 for float's 2^24 range rule:
// see the implementation), matching the platform's description of Double and Float.

#include <string>

namespace base {

std::string formatDouble(double value);
std::string formatFloat(float value);

}  // namespace base
