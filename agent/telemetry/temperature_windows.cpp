/*
 * Reads the temperature by running a PowerShell script and parsing what it prints.
 * temperatureCommand builds the command from the system directory, and readTemperatureCelsius runs
 * it under the time limit and passes the output on. An error at any step is returned to the
 * caller.
 */
#include "telemetry/temperature_windows.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/unicode_windows.h"
#include "telemetry/child_process.h"
#include "telemetry/temperature.h"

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

std::string powershellIn(std::string_view systemDirectory) {
  std::string path(systemDirectory);
  // Avoids a doubled backslash when the directory already ends in one, as a drive root does.
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + "WindowsPowerShell\\v1.0\\powershell.exe";
}

Result<PowershellCommand> temperatureCommand() {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    UINT n = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    if (n == 0) return fail(windowsError("GetSystemDirectoryW", "", GetLastError()));
    // On success the call returns the length without the terminator, so "C:\Windows\system32"
    // gives 19. If the buffer is too small it returns the size needed, terminator included, and
    // the loop tries again with that size.
    if (n < directory.size()) {
      // Cuts off the unused NULs, which would otherwise end up in the middle of the program path.
      directory.resize(n);
      break;
    }
    directory.resize(n);
  }
  return PowershellCommand{powershellIn(toUtf8(directory)),
                           {"-NoProfile", "-NonInteractive", "-Command", std::string(temperatureScript)}};
}

Result<double> readTemperatureCelsius() {
  auto command = temperatureCommand();
  if (!command) return fail(std::move(command.error()));
  auto output = runCaptured(command->program, command->arguments, temperatureQueryLimit);
  if (!output) return fail(std::move(output.error()));
  // The script prints nothing when it finds no sensor, and the parser turns that into this
  // message.
  return parseTemperatureOutput(*output, "no supported Windows temperature sensor found");
}

}  // namespace korvel
