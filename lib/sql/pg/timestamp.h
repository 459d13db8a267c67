// Reading PostgreSQL's ISO text of `timestamp`, `timestamptz` and `date` into base::Time.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace sql::pg {

// "2022-03-07 12:34:56.123456+05:30", "0044-03-15 12:00:00 BC", "12345-01-01 00:00:00-08",
// "2022-03-07": fractions to the nanosecond, offsets as ±HH[:MM[:SS]], a value without offset
// at offset 0. "infinity"/"-infinity" and malformed text are errors (the text is the cause
// part of a scan error).
base::Error ParseTimestamp(std::string_view s, base::Time& out);

}  // namespace sql::pg
