// vorskaboot's debug output: one line per message through the platform's DbgPrintEx, with the
// driver's name in front. Errors name the step and its status, TRACE the steps of the
// download, the PnP and power requests and the files used, INFO the detail.
#pragma once

#include "platform/kernel.h"

#define VBT_PRINT(level, format, ...) \
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, level, "vorskaboot: " format "\n" __VA_OPT__(, ) __VA_ARGS__)
#define VBT_ERROR(format, ...) VBT_PRINT(DPFLTR_ERROR_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define VBT_WARN(format, ...) VBT_PRINT(DPFLTR_WARNING_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define VBT_TRACE(format, ...) VBT_PRINT(DPFLTR_TRACE_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define VBT_INFO(format, ...) VBT_PRINT(DPFLTR_INFO_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
