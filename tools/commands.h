// The commands that read and change the box's controls: status, controls, get, set, inputs
// and reg. Each runs on the ready box through the filter's properties and returns its report
// as text or as one JSON object (one line).
#pragma once

#include <string>
#include <vector>

#include "tools/controls.h"
#include "tools/session.h"

namespace vorska {

NTSTATUS RunControls(BoxClient& filter, bool json, std::string* out, SessionError* error);
NTSTATUS RunGet(BoxClient& filter, const std::vector<const ControlDef*>& names, bool json,
                std::string* out, SessionError* error);
// Sets in order, stops at the first refusal; with `json` reports the values now in effect.
// *note: the one line to show besides the report (the defaults a new capture mode took).
NTSTATUS RunSet(BoxClient& filter, const std::vector<ControlAssignment>& assignments, bool json,
                std::string* out, std::string* note, SessionError* error);
// What each capture mode takes (see vorska formats --help).
NTSTATUS RunFormats(BoxClient& filter, bool json, std::string* out, SessionError* error);
// The error of settings that ApplyControls refused: the tool's refusal is a usage error.
NTSTATUS SettingsRefused(const ApplyResult& result, NTSTATUS status, SessionError* error);
NTSTATUS RunInputs(BoxClient& filter, bool json, std::string* out, SessionError* error);

struct RegisterRequest {
  bool Write = false;
  UCHAR Device = 0;
  UCHAR Register = 0;
  UCHAR Value = 0;
};
NTSTATUS RunReg(BoxClient& filter, const RegisterRequest& request, bool json, std::string* out,
                SessionError* error);

}  // namespace vorska
