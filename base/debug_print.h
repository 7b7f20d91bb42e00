// Kept for the files that still include it: the log, the clock seam, file
// reading and writing, number reading, random ids and day strings now live
// in modules of their own.
#pragma once

#include "base/clock.h"
#include "base/day.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/random_id.h"
