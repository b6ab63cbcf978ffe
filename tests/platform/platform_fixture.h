// Shared by the platform tests: a fixture that fails a test which caused platform faults it
// did not expect, and makes faults a test provokes on purpose countable.
#pragma once

#include <gtest/gtest.h>

#include "platform/io.h"
#include "platform/kernel.h"

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faultsAtStart_ = PlatformFaultCount();
    irpsAtStart_ = IoLiveIrpCount();
    devicesAtStart_ = IoLiveDeviceCount();
  }
  void TearDown() override {
    EXPECT_EQ(PlatformFaultCount() - faultsAtStart_, expectedFaults_) << PlatformFaultLog();
    EXPECT_EQ(IoLiveIrpCount(), irpsAtStart_) << "requests leaked";
    EXPECT_EQ(IoLiveDeviceCount(), devicesAtStart_) << "device objects leaked";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
  // The faults this test provokes on purpose; returns the count so far.
  ULONG FaultsSinceStart() const { return PlatformFaultCount() - faultsAtStart_; }
  void ExpectFaults(ULONG count) { expectedFaults_ = count; }

 private:
  ULONG faultsAtStart_ = 0;
  ULONG irpsAtStart_ = 0;
  ULONG devicesAtStart_ = 0;
  ULONG expectedFaults_ = 0;
};
