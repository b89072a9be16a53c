#pragma once
// The old place of this header, kept for programs that include it: the
// capture component lives in capture/.
#include "capture/quimbro.h"
