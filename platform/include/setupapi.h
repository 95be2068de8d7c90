// Setup routines of the user-mode substitute (a program includes it after windows.h).
#pragma once

#include "windows.h"
#include "um/setupapi.h"
