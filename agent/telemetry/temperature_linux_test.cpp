/*
 * Runs the Linux sensor scan over a sysfs tree laid out in a temporary folder. Tests write files
 * with `put` and call `scan`, which reads the tree afresh, so files from earlier steps of a test
 * still count in later scans.
 */
#include "telemetry/temperature_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A private /sys with the sensor files a test lays out.
class FakeSysfs : public testing::Test {
 protected:
  // Only `class` is created, so the first scan also meets missing hwmon and thermal folders.
  void SetUp() override { fs::create_directories(root_ / "class"); }

  void put(const std::string& relative, const std::string& content) {
    fs::path path = root_ / "class" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  Result<double> scan() { return highestSensorCelsius(root_.string()); }

  // Must stay ahead of `root_`, which is initialized from it in declaration order.
  ScopedTempDir temp_{"sysfs"};
  const fs::path root_ = temp_.path();
};

TEST_F(FakeSysfs, NoSensorsAtAll) {
  auto got = scan();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no supported temperature sensor found");

  put("hwmon/hwmon0/name", "acpitz\n");
  put("hwmon/hwmon0/fan1_input", "1200\n");
  put("thermal/cooling_device0/cur_state", "0\n");
  EXPECT_FALSE(scan().has_value()) << "fans and cooling devices are not temperatures";
}

TEST_F(FakeSysfs, TakesTheHighestOfHwmonAndThermalZones) {
  put("hwmon/hwmon0/temp1_input", "45000\n");
  put("hwmon/hwmon0/temp2_input", "61500\n");
  put("hwmon/hwmon0/temp2_crit", "105000\n");  // a limit, not a reading
  put("hwmon/hwmon3/temp1_input", "38250\n");
  put("thermal/thermal_zone0/temp", "52000\n");
  auto got = scan();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // 61500 / 1000 is exact in binary, as is 70.125 below, so plain equality works.
  EXPECT_EQ(*got, 61.5);

  put("thermal/thermal_zone7/temp", "70125\n");
  EXPECT_EQ(scan().value_or(0), 70.125);
}

TEST_F(FakeSysfs, PassesOverSensorsThatHoldNoReading) {
  put("hwmon/hwmon0/temp1_input", "");
  put("hwmon/hwmon0/temp2_input", "N/A\n");
  // Too large for a long long, so it is passed over like the text entries.
  put("hwmon/hwmon0/temp3_input", "99999999999999999999999\n");
  put("thermal/thermal_zone0/temp", "4x000\n");
  fs::create_directories(root_ / "class/thermal/thermal_zone1");  // no temp file
  EXPECT_FALSE(scan().has_value());

  put("thermal/thermal_zone2/temp", "-5000\n");
  // A reading below zero still wins, because the search starts from no value instead of from 0.
  EXPECT_EQ(scan().value_or(0), -5);
}

}  // namespace
}  // namespace korvel
