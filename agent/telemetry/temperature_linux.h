#pragma once

// The Linux sensor scan behind readTemperatureCelsius, with the sysfs root
// as a parameter so tests can lay out sensors of their own.

#include <string>

#include "base/error.h"

namespace korvel {

// The highest reading, in degrees Celsius, among the hwmon sensors
// (<sysRoot>/class/hwmon/*/temp*_input) and the thermal zones
// (<sysRoot>/class/thermal/thermal_zone*/temp), which the kernel gives in
// thousandths of a degree. Sensors that cannot be read or hold no integer
// are passed over; none at all fails with "no supported temperature sensor
// found".
Result<double> highestSensorCelsius(const std::string& sysRoot);

}  // namespace korvel
