#include "telemetry/temperature.h"

#include <string>
#include <vector>

#include "telemetry/child_process.h"

namespace korvel {

namespace {

// Asks LibreHardwareMonitor's sensors first and the firmware's thermal
// zones (tenths of a kelvin) only when there are none; prints the highest
// value with a '.' decimal point whatever the machine's culture, or nothing.
constexpr std::string_view temperatureScript =
    "$values = @(Get-CimInstance -Namespace root/LibreHardwareMonitor -ClassName Sensor -ErrorAction "
    "SilentlyContinue | Where-Object { $_.SensorType -eq 'Temperature' -and $_.Value -ne $null } | "
    "ForEach-Object { [double]$_.Value }); if ($values.Count -eq 0) { $values = @(Get-CimInstance -Namespace "
    "root/WMI -ClassName MSAcpi_ThermalZoneTemperature -ErrorAction SilentlyContinue | Where-Object { "
    "$_.CurrentTemperature -gt 0 } | ForEach-Object { ([double]$_.CurrentTemperature / 10.0) - 273.15 }) }; if "
    "($values.Count -gt 0) { ($values | Measure-Object -Maximum).Maximum.ToString("
    "[Globalization.CultureInfo]::InvariantCulture) }";

}  // namespace

Result<double> readTemperatureCelsius() {
  // Only the search path, never the working directory: a powershell.exe
  // dropped there must not run with the agent's rights.
  auto powershell = lookPath("powershell.exe");
  if (!powershell) return fail(std::move(powershell.error()));
  auto output = runCaptured(*powershell, {"-NoProfile", "-NonInteractive", "-Command", std::string(temperatureScript)},
                            temperatureQueryLimit);
  if (!output) return fail(std::move(output.error()));
  return parseTemperatureOutput(*output, "no supported Windows temperature sensor found");
}

}  // namespace korvel
