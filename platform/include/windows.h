// User-mode umbrella header of the platform substitute: the Win32 subset a program calls. It
// shares the kernel's basic types, so that the substitute can include it beside wdm.h.
#pragma once

#include "km/basetypes.h"
#include "um/types.h"
#include "um/winerror.h"
#include "um/program.h"
#include "um/process.h"
#include "um/sysinfo.h"
#include "um/modules.h"
#include "um/files.h"
#include "um/profile.h"
#include "um/codepage.h"
#include "um/security.h"
#include "um/registry.h"
#include "um/user.h"
