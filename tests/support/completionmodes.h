// Test helper: runs a parameterized suite over both completion modes of the USB bus (on the
// caller's thread and pended to another), named "CallerThread" and "Pended".
//   INSTANTIATE_OVER_COMPLETION_MODES(MySuite);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/usbbus.h"

inline std::string CompletionModeName(const ::testing::TestParamInfo<UsbCompletionMode>& info) {
  return info.param == UsbCompletionMode::Synchronous ? "CallerThread" : "Pended";
}

#define INSTANTIATE_OVER_COMPLETION_MODES(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(BothModes, suite,                                                  \
                           ::testing::Values(UsbCompletionMode::Synchronous,                  \
                                             UsbCompletionMode::Pending),                     \
                           CompletionModeName)
