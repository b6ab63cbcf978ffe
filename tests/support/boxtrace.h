// Test helper: checks the simulated box's trace against an expected script of text lines and,
// on a mismatch, prints both sides in full with the first differing line marked.
//   EXPECT_TRUE(box::TraceMatches(theBox, {"C 41 00 0000 0023 0000", "B 82 2 2"}));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box/trace.h"
#include "box/workingbox.h"

namespace box {

inline ::testing::AssertionResult TraceMatches(const std::vector<TraceEntry>& actual,
                                               const std::vector<std::string>& expected) {
  const std::string report = CompareTraceScript(expected, actual);
  if (report.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << report;
}

// Compares the entries recorded from position `from` on (see WorkingBox::TraceSize).
inline ::testing::AssertionResult TraceMatches(const WorkingBox& theBox,
                                               const std::vector<std::string>& expected,
                                               size_t from = 0) {
  return TraceMatches(theBox.Trace(from), expected);
}

}  // namespace box
