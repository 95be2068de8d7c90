// The framework's parameter table, read from the driver key at AddDevice.
#include "framework/params/param.h"

// Supplies each framework parameter's registry name and the value used when the registry has none.
// Rows are tied to the VESKUSB_PARAM_ numbers by position alone: row 6 must stay
// SSIdleDetectionInterval with its 5000. The static asserts beside the enum do not check this
// order, so a row added or moved here needs the same change there.
const VESKUSB_PARAMETER VESKUSB_FrameworkParameterTable[VESKUSB_PARAMETER_ROW_COUNT] = {
    {u"MCPCOperationalLink", 0, "MCPCOperationalLink"},
    {u"MCPCOperationalMode", 0, "MCPCOperationalMode"},
    {u"MinimumIntPipeInterval", 0, "MinimumIntPipeInterval"},
    {u"EnableCR3329", 0, "EnableCR3329"},
    {u"AllowRemoteWakeup", 0, "AllowRemoteWakeup"},
    {u"EnableSelectiveSuspend", 0, "EnableSelectiveSuspend"},
    {u"SSIdleDetectionInterval", 5000, "SSIdleDetectionInterval"},
    {u"RemovableChildren", 1, "RemovableChildren"},
    {u"EnableCR3840", 0, "EnableCR3840"},
    {u"EnableCR6394", 0, "EnableCR6394"},
    {u"Configuration", 0, "Configuration"},
    {u"VESKUSB_DebugLevel", 0, "VESKUSB_DebugLevel"},
    {u"EnableAssert", 0, "EnableAssert"},
    {u"DeviceWatchdogIntervalInMsec", 1000, "DeviceWatchdogIntervalInMsec"},
    {u"CUSBDTimeoutInMsec", 30000, "CUSBDTimeoutInMsec"},
    {u"RemoveDelayInMsec", 50, "RemoveDelayInMsec"},
    {u"NotifyIoRetries", 5, "NotifyIoRetries"},
    {u"SSPwrUpRetries", 2, "SSPwrUpRetries"},
    {u"PowerHeuristics", 0, "PowerHeuristics"},
    {u"EnableRndisBug12630Workaround", 0, "EnableRndisBug12630Workaround"},
};
