#pragma once
// The old place of this header, kept for programs that include it: the
// codec component lives in codec/.
#include "codec/faldeno.h"
