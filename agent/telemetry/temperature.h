#pragma once

// One reading of the machine's temperature, in degrees Celsius: the highest
// value among the sensors the platform exposes. On Windows a short PowerShell
// query asks LibreHardwareMonitor's sensors and then the firmware's thermal
// zones; on Linux the kernel's hwmon and thermal-zone sensors are read. Each
// reading runs under a 4-second limit of its own, which no cancellation of
// the agent's run cuts short. Callers normally go through the cache of
// system_metrics (cachedTemperature) rather than calling this directly.

#include <chrono>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace korvel {

// How long one reading may take before it is abandoned.
inline constexpr Duration temperatureQueryLimit = std::chrono::seconds(4);

// Runs the platform's query once.
Result<double> readTemperatureCelsius();

// A floating-point number written in full, with '.' as the decimal point:
// an optional sign, digits with an optional fraction and exponent, or
// "Inf", "Infinity" and "NaN" in any letter case. Anything else, blanks
// included, is a syntax error.
Result<double> parseFloat(std::string_view text);

// The number a query printed: the output is trimmed of white space at both
// ends; nothing left fails with `noSensorMessage`; otherwise the first line
// must be a number (parseFloat).
Result<double> parseTemperatureOutput(std::string_view output, std::string_view noSensorMessage);

}  // namespace korvel
