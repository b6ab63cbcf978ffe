// vorskacap's debug output: one line per message through the platform's DbgPrintEx, with the
// driver's name in front. Errors name the step and its status, warnings the recoveries (a
// retry, a pipe reset, an abort), TRACE the bring-up steps, the streams' state changes and the
// files used, INFO the detail of single requests.
#pragma once

#include "platform/kernel.h"

#define VSK_PRINT(level, format, ...) \
  DbgPrintEx(DPFLTR_IHVSTREAMING_ID, level, "vorskacap: " format "\n" __VA_OPT__(, ) __VA_ARGS__)
#define VSK_ERROR(format, ...) VSK_PRINT(DPFLTR_ERROR_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define VSK_WARN(format, ...) VSK_PRINT(DPFLTR_WARNING_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define VSK_TRACE(format, ...) VSK_PRINT(DPFLTR_TRACE_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
#define VSK_INFO(format, ...) VSK_PRINT(DPFLTR_INFO_LEVEL, format __VA_OPT__(, ) __VA_ARGS__)
